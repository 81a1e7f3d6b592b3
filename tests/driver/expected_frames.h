// Expected decoded frames of the fixture videos, computed with the reference formulas.
#pragma once

#include <cstdint>
#include <vector>

#include "base/zu_simd.h"
#include "fixture_videos.h"
#include "yuv_reference.h"

namespace zu_test {

// Frame n of the pattern, 4:2:0, converted with the reference formula.
inline std::vector<uint8_t> expectedCanvas(int w, int h, int n) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  const double sx = double(w) / ((w + 1) / 2), sy = double(h) / ((h + 1) / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      zu_test::canvasRgb(zu_test::patternY(x, y, n), zu_test::patternU(x / 2, y / 2, n, sx, sy),
                         zu_test::patternV(x / 2, y / 2, n, sx, sy), &rgb[(static_cast<size_t>(y) * w + x) * 3]);
  return rgb;
}

// Frame n of a 4:4:4 prior as three planes of halfs, from the samples Debian's ffmpeg decoded
// out of the same file (the fixture script dumps them as raw yuv444p).
inline std::vector<uint16_t> expectedPrior(const std::vector<uint8_t>& yuv444, int side, int n) {
  const size_t plane = static_cast<size_t>(side) * side;
  const uint8_t* f = yuv444.data() + 3 * plane * n;
  std::vector<uint16_t> out(3 * plane);
  for (size_t i = 0; i < plane; ++i) {
    int rgb[3];
    zu_test::priorRgb(f[i], f[plane + i], f[2 * plane + i], rgb);
    for (int c = 0; c < 3; ++c) out[c * plane + i] = zu::f32ToF16(static_cast<float>(rgb[c]) / 255.0f);
  }
  return out;
}

}  // namespace zu_test
