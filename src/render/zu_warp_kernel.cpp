// Arithmetic of the WarpDirector operator. Every product is rounded on its own and sums run left
// to right (the project compiles without floating-point contraction).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/zu_warp.h"

namespace zu {

namespace {

// Value and the three second differences of each channel at (x, y), edge-clamped neighbours.
inline void planeRecord(const float* p, int W, int H, int x, int y, float* rec) {
  const size_t plane = size_t(W) * size_t(H);
  const int xm = std::max(x - 1, 0), xp = std::min(x + 1, W - 1);
  const int ym = std::max(y - 1, 0), yp = std::min(y + 1, H - 1);
  for (int c = 0; c < 3; ++c) {
    const float* P = p + plane * c;
    const float* rm = P + size_t(ym) * W;
    const float* r0 = P + size_t(y) * W;
    const float* rp = P + size_t(yp) * W;
    const float c00 = r0[x];
    const float dxx = (r0[xm] - (c00 + c00)) + r0[xp];
    const float dyy = (rm[x] - (c00 + c00)) + rp[x];
    const float left = (rm[xm] - (r0[xm] + r0[xm])) + rp[xm];
    const float right = (rm[xp] - (r0[xp] + r0[xp])) + rp[xp];
    rec[4 * c + 0] = c00;
    rec[4 * c + 1] = dxx;
    rec[4 * c + 2] = dyy;
    rec[4 * c + 3] = (left - (dyy + dyy)) + right;
  }
}

typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Clamped interpolation position along one axis of length n.
struct AxisTaps {
  int i0, i1;
  float w;     // weight of i1
  float frac;  // fraction of the unclamped coordinate
};

inline AxisTaps axisTaps(float f, int n) {
  AxisTaps t;
  if (!(f >= 0.0f)) {  // negative (or NaN): the first sample
    t.i0 = 0;
    t.i1 = std::min(1, n - 1);
    t.w = 0.0f;
  } else {
    const float c = std::min(f, float(n - 1));
    const float fl = std::floor(c);
    t.i0 = int(fl);
    t.w = c - fl;
    t.i1 = t.i0 < n - 1 ? t.i0 + 1 : n - 1;
  }
  t.frac = f - std::floor(f);
  return t;
}

// Interpolates the four plane records and applies the finite-difference correction.
template <class Fetch>
inline void warpPixel(const float* grid, size_t p, int W, int H, float* out, size_t plane, Fetch fetch) {
  const float fx = ((grid[2 * p] + 1.0f) * float(W) - 1.0f) * 0.5f;
  const float fy = ((grid[2 * p + 1] + 1.0f) * float(H) - 1.0f) * 0.5f;
  const AxisTaps tx = axisTaps(fx, W);
  const AxisTaps ty = axisTaps(fy, H);
  const float w00 = (1.0f - tx.w) * (1.0f - ty.w);
  const float w10 = tx.w * (1.0f - ty.w);
  const float w01 = (1.0f - tx.w) * ty.w;
  const float w11 = tx.w * ty.w;
  float r00[12], r10[12], r01[12], r11[12];
  const float* __restrict v00 = fetch(tx.i0, ty.i0, r00);
  const float* __restrict v10 = fetch(tx.i1, ty.i0, r10);
  const float* __restrict v01 = fetch(tx.i0, ty.i1, r01);
  const float* __restrict v11 = fetch(tx.i1, ty.i1, r11);
  // Four lanes at a time (GCC vector extensions: SSE or NEON); lane-wise IEEE products and sums,
  // the same values as the scalar expression.
  float acc[12];
  for (int k = 0; k < 12; k += 4) {
    const V4 a = (((V4{0, 0, 0, 0} + load4(v00 + k) * w00) + load4(v10 + k) * w10) + load4(v01 + k) * w01) +
                 load4(v11 + k) * w11;
    std::memcpy(acc + k, &a, sizeof a);
  }
  const float kx = (1.0f - tx.frac) * tx.frac * 0.5f;
  const float ky = (1.0f - ty.frac) * ty.frac * 0.5f;
  const float kxy = kx * ky;
  for (int c = 0; c < 3; ++c) {
    const float* I = acc + 4 * c;
    out[plane * c + p] = kxy * I[3] + ((I[0] - kx * I[1]) - ky * I[2]);
  }
}

}  // namespace

void warpDirectorPlanesBand(const float* p, float* planes, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) planeRecord(p, W, H, x, y, planes + (size_t(y) * W + x) * 12);
}

void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  const size_t plane = size_t(W) * size_t(H);
  auto fetch = [planes, W](int x, int y, float*) { return planes + (size_t(y) * W + x) * 12; };
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) warpPixel(grid, size_t(y) * W + x, W, H, out, plane, fetch);
}

void warpDirectorBand(const float* p, const float* grid, float* out, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  const size_t plane = size_t(W) * size_t(H);
  auto fetch = [p, W, H](int x, int y, float* scratch) {
    planeRecord(p, W, H, x, y, scratch);
    return static_cast<const float*>(scratch);
  };
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) warpPixel(grid, size_t(y) * W + x, W, H, out, plane, fetch);
}

void warpDirector(const float* p, const float* grid, float* out, int W, int H) {
  warpDirectorBand(p, grid, out, W, H, 0, H);
}

const char* warpBody() { return "scalar"; }

}  // namespace zu
