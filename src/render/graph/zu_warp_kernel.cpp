// Arithmetic of the WarpDirector operator, compiled per SIMD target and chosen at run time.
// Every product is rounded on its own and sums run left to right (the project compiles without
// floating-point contraction), so every target gives the bits of the plain formula.
#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/graph/zu_warp_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/zu_simd_targets.h"
#include "render/graph/zu_warp.h"

#ifndef ZU_WARP_KERNEL_ONCE
#define ZU_WARP_KERNEL_ONCE
namespace zu::warpk {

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

}  // namespace zu::warpk
#endif  // ZU_WARP_KERNEL_ONCE

HWY_BEFORE_NAMESPACE();
namespace zu::warpk::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// acc[k] = (((0 + v00[k] w00) + v10[k] w10) + v01[k] w01) + v11[k] w11 for the 12 values of a
// plane record, four lanes at a time where the target has them.
HWY_INLINE void Interpolate12(const float* HWY_RESTRICT v00, const float* HWY_RESTRICT v10,
                              const float* HWY_RESTRICT v01, const float* HWY_RESTRICT v11, float w00, float w10,
                              float w01, float w11, float* HWY_RESTRICT acc) {
#if HWY_TARGET == HWY_SCALAR
  for (int k = 0; k < 12; ++k) acc[k] = (((0.0f + v00[k] * w00) + v10[k] * w10) + v01[k] * w01) + v11[k] * w11;
#else
  const hn::FixedTag<float, 4> d;
  for (int k = 0; k < 12; k += 4) {
    auto a = hn::Add(hn::Zero(d), hn::Mul(hn::LoadU(d, v00 + k), hn::Set(d, w00)));
    a = hn::Add(a, hn::Mul(hn::LoadU(d, v10 + k), hn::Set(d, w10)));
    a = hn::Add(a, hn::Mul(hn::LoadU(d, v01 + k), hn::Set(d, w01)));
    a = hn::Add(a, hn::Mul(hn::LoadU(d, v11 + k), hn::Set(d, w11)));
    hn::StoreU(a, d, acc + k);
  }
#endif
}

// Interpolates the four plane records and applies the finite-difference correction.
template <class Fetch>
HWY_INLINE void WarpPixel(const float* grid, size_t p, int W, int H, float* out, size_t plane, Fetch fetch) {
  const float fx = ((grid[2 * p] + 1.0f) * float(W) - 1.0f) * 0.5f;
  const float fy = ((grid[2 * p + 1] + 1.0f) * float(H) - 1.0f) * 0.5f;
  const AxisTaps tx = axisTaps(fx, W);
  const AxisTaps ty = axisTaps(fy, H);
  const float w00 = (1.0f - tx.w) * (1.0f - ty.w);
  const float w10 = tx.w * (1.0f - ty.w);
  const float w01 = (1.0f - tx.w) * ty.w;
  const float w11 = tx.w * ty.w;
  float r00[12], r10[12], r01[12], r11[12];
  const float* v00 = fetch(tx.i0, ty.i0, r00);
  const float* v10 = fetch(tx.i1, ty.i0, r10);
  const float* v01 = fetch(tx.i0, ty.i1, r01);
  const float* v11 = fetch(tx.i1, ty.i1, r11);
  float acc[12];
  Interpolate12(v00, v10, v01, v11, w00, w10, w01, w11, acc);
  const float kx = (1.0f - tx.frac) * tx.frac * 0.5f;
  const float ky = (1.0f - ty.frac) * ty.frac * 0.5f;
  const float kxy = kx * ky;
  for (int c = 0; c < 3; ++c) {
    const float* I = acc + 4 * c;
    out[plane * c + p] = kxy * I[3] + ((I[0] - kx * I[1]) - ky * I[2]);
  }
}

void GatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1) {
  const size_t plane = size_t(W) * size_t(H);
  auto fetch = [planes, W](int x, int y, float*) { return planes + (size_t(y) * W + x) * 12; };
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) WarpPixel(grid, size_t(y) * W + x, W, H, out, plane, fetch);
}

void OnePassBand(const float* p, const float* grid, float* out, int W, int H, int y0, int y1) {
  const size_t plane = size_t(W) * size_t(H);
  auto fetch = [p, W, H](int x, int y, float* scratch) {
    planeRecord(p, W, H, x, y, scratch);
    return static_cast<const float*>(scratch);
  };
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) WarpPixel(grid, size_t(y) * W + x, W, H, out, plane, fetch);
}

const char* Body() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zu::warpk::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu {

namespace warpk {
HWY_EXPORT(GatherBand);
HWY_EXPORT(OnePassBand);
HWY_EXPORT(Body);

const char* dispatchedBody() { return HWY_DYNAMIC_DISPATCH(Body)(); }
const simd::FamilyRegistration kWarpFamily("warp", &dispatchedBody);
}  // namespace warpk

void warpDirectorPlanesBand(const float* p, float* planes, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  for (int y = std::max(y0, 0); y < std::min(y1, H); ++y)
    for (int x = 0; x < W; ++x) warpk::planeRecord(p, W, H, x, y, planes + (size_t(y) * W + x) * 12);
}

void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  HWY_DYNAMIC_DISPATCH(warpk::GatherBand)(planes, grid, out, W, H, y0, y1);
}

void warpDirectorBand(const float* p, const float* grid, float* out, int W, int H, int y0, int y1) {
  if (W < 1 || H < 1) return;
  HWY_DYNAMIC_DISPATCH(warpk::OnePassBand)(p, grid, out, W, H, y0, y1);
}

void warpDirector(const float* p, const float* grid, float* out, int W, int H) {
  warpDirectorBand(p, grid, out, W, H, 0, H);
}

const char* warpBody() { return warpk::dispatchedBody(); }

}  // namespace zu
#endif  // HWY_ONCE
