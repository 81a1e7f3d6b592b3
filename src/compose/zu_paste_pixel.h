// Per-pixel pieces shared by every resampling mode of the paste compositor.
#pragma once

#include <cmath>
#include <cstdint>

namespace zu::paste_detail {

// Feathered mask level at source pixel (ix, iy) with bilinear phase weights wx, wy: the mask is
// sampled bilinearly (taps outside the crop count 0) and rounded half to even.
inline int maskLevel(const uint8_t* mask, int side, int ix, int iy, const float* wx, const float* wy) {
  auto tap = [&](int x, int y) -> float {
    return (x >= 0 && x < side && y >= 0 && y < side) ? float(mask[y * side + x]) : 0.0f;
  };
  const float m = (wx[0] * tap(ix, iy) + wx[1] * tap(ix + 1, iy)) * wy[0] +
                  (wx[0] * tap(ix, iy + 1) + wx[1] * tap(ix + 1, iy + 1)) * wy[1];
  return static_cast<int>(std::nearbyint(m));
}

// Alpha of a mask level: the level divided by 255.
inline float levelAlpha(int level) { return float(level) / 255.0f; }

// Feathered alpha at source pixel (ix, iy): the mask level divided by 255.
inline float maskAlpha(const uint8_t* mask, int side, int ix, int iy, const float* wx, const float* wy) {
  return levelAlpha(maskLevel(mask, side, ix, iy, wx, wy));
}

// alpha * colour + (1 - alpha) * background, stored as 0 below 0 (and for NaN), 255 above 255,
// else truncated toward zero.
inline uint8_t blendByte(float alpha, float colour, uint8_t background) {
  const float out = alpha * colour + (1.0f - alpha) * float(background);
  if (!(out >= 0.0f)) return 0;
  if (out > 255.0f) return 255;
  return static_cast<uint8_t>(out);
}

}  // namespace zu::paste_detail
