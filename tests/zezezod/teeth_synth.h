// Synthetic teeth inputs: a stamp, a bank of flat-coloured donors, head weights from a seeded
// generator, and canvas frames with a delivered mouth.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "zezezod/zu_zezezod.h"

namespace teeth_test {

inline zu::tessera::GeometryStamp smallStamp() {
  // canvas 64, window 32 x 16 at (16, 24), pad 4, band rows 2..14, cols 4..28, margin 2
  const int32_t v[12] = {64, 64, 16, 24, 32, 16, 4, 2, 14, 4, 28, 2};
  return zu::tessera::GeometryStamp::fromArray(v);
}

inline zu::tessera::HeadWeights seededHead(unsigned seed, bool withSyn = true) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  auto fill = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
  };
  zu::tessera::HeadWeights w;
  w.cand0_w = fill(16 * 7 * 9);
  w.cand0_b = fill(16);
  w.cand2_w = fill(16 * 16 * 9);
  w.cand2_b = fill(16);
  w.cand4_w = fill(16 * 9);
  w.cand4_b = fill(1);
  if (withSyn) {
    w.syn0_w = fill(16 * 3 * 9);
    w.syn0_b = fill(16);
    w.syn2_w = fill(16 * 9);
    w.syn2_b = fill(1);
  }
  return w;
}

inline zu::tessera::ServeConfig smallConfig(int K = 3) {
  zu::tessera::ServeConfig c;
  c.kshort = 8;
  c.aperture_tol = 0.5;
  c.cut = 8;
  c.K = K;
  c.hysteresis = 2;
  c.lookahead = 1;
  return c;
}

// Donor d is a flat colour colours[d] plus a small seeded texture, centred at c_canon + offsets[d].
inline zu::tessera::BankData flatBank(const std::vector<std::array<uint8_t, 3>>& colours, unsigned seed = 5) {
  zu::tessera::BankData b;
  b.stamp = smallStamp();
  b.n = static_cast<int32_t>(colours.size());
  b.c_canon[0] = 32.0;
  b.c_canon[1] = 32.0;
  const size_t stride = static_cast<size_t>(b.stamp.bandH()) * b.stamp.bandW() * 3;
  b.bands.resize(stride * colours.size());
  std::mt19937 rng(seed);
  for (size_t d = 0; d < colours.size(); ++d) {
    for (size_t i = 0; i < stride; ++i) {
      const int v = colours[d][i % 3] + static_cast<int>(rng() % 5) - 2;
      b.bands[d * stride + i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    b.cent.push_back(32.0 + static_cast<double>(d % 3) - 1.0);
    b.cent.push_back(32.0 + static_cast<double>(d % 2));
    b.aperture.push_back(1.0);
  }
  return b;
}

// Inputs of one blend head call: count candidates and a query, three planes of F pixels each,
// uniform in [0, 1) from seed; every outsideEvery-th pixel (from pixel 0) lies outside the support.
struct BlendInputs {
  std::vector<float> cands, query;
  std::vector<uint8_t> support;
};

inline BlendInputs randomBlendInputs(int count, int F, unsigned seed, int outsideEvery) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  BlendInputs in;
  in.cands.resize(static_cast<size_t>(count) * 3 * F);
  in.query.resize(static_cast<size_t>(3) * F);
  for (float& v : in.cands) v = u(rng);
  for (float& v : in.query) v = u(rng);
  in.support.resize(F);
  for (int p = 0; p < F; ++p) in.support[p] = (p % outsideEvery) != 0;
  return in;
}

// A 64 x 64 frame of background colour with the mouth window filled with `mouth`, and a mask of
// 255 over the window (0 elsewhere).
struct Frame {
  std::vector<uint8_t> rgb, mask;
};

inline Frame mouthFrame(std::array<uint8_t, 3> mouth, std::array<uint8_t, 3> background = {90, 60, 50}) {
  const zu::tessera::GeometryStamp s = smallStamp();
  Frame f;
  f.rgb.resize(static_cast<size_t>(s.canvas_w) * s.canvas_h * 3);
  f.mask.assign(static_cast<size_t>(s.canvas_w) * s.canvas_h, 0);
  for (int y = 0; y < s.canvas_h; ++y)
    for (int x = 0; x < s.canvas_w; ++x) {
      const bool in = y >= s.window_y0 && y < s.window_y0 + s.window_h && x >= s.window_x0 &&
                      x < s.window_x0 + s.window_w;
      const size_t q = static_cast<size_t>(y) * s.canvas_w + x;
      for (int c = 0; c < 3; ++c) f.rgb[q * 3 + c] = in ? mouth[c] : background[c];
      f.mask[q] = in ? 255 : 0;
    }
  return f;
}

}  // namespace teeth_test
