// Speech-window vector loops per SIMD target (see zu_a2x_lanes.h).
#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target header includes this path again for each extra target it compiles, so
// the string has to name this very file. The target-independent code below sits behind its own
// guard because of those repeated passes.
#define HWY_TARGET_INCLUDE "audio/zu_a2x_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "audio/zu_a2x_lanes.h"
#include "base/zu_simd_targets.h"

#ifndef ZU_A2X_LANES_ONCE
#define ZU_A2X_LANES_ONCE
namespace zu::a2x::reference {

// Part of the numeric result, not just a tuning value: another count groups the additions
// differently and can change the rounded sum. The halving fold also needs a power of two.
constexpr size_t kLanes = 32;  // enough independent sums to keep the adders busy

// Pairwise fold of the lanes, then the remainder's sum.
inline double foldLanes(double* lane, double tail) {
  // Each pass folds the upper half of the live lanes onto the lower half, so after width 1 the
  // whole sum is in lane 0, and the next halving gives 0 and ends the loop.
  for (size_t width = kLanes / 2; width > 0; width /= 2)
    for (size_t k = 0; k < width; ++k) lane[k] += lane[k + width];
  return lane[0] + tail;
}

// Shared by the scalar and vector forms, so the elements after the last whole block are added in
// the same order in both.
inline double remainderSquares(const float* x, size_t from, size_t n, double m) {
  double tail = 0.0;
  for (size_t i = from; i < n; ++i) {
    const double d = x[i] - m;
    tail += d * d;
  }
  return tail;
}

// With n = 70 the blocks cover elements 0 to 63, and elements 64 to 69 go to the remainder sum.
// With n below 32 all lanes stay zero and the remainder is the whole result.
inline double laneSquaredDeviations(const float* x, size_t n, double m) {
  double lane[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) {
      const double d = x[i + k] - m;
      lane[k] += d * d;
    }
  return foldLanes(lane, remainderSquares(x, i, n, m));
}

inline void scaleDeviations(const float* src, float* dst, size_t n, double m, double s) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>((src[i] - m) * s);
}

// A subnormal half becomes a signed zero; everything else (infinities and NaNs too) is kept, so a
// NaN stays a NaN as in every other half conversion of the library.
inline uint16_t flushHalf(uint16_t h) { return (h & 0x7c00) == 0 ? (h & 0x8000) : h; }

inline void flushHalves(uint16_t* h, size_t n) {
  for (size_t i = 0; i < n; ++i) h[i] = flushHalf(h[i]);
}

}  // namespace zu::a2x::reference
#endif  // ZU_A2X_LANES_ONCE

HWY_BEFORE_NAMESPACE();
namespace zu::a2x::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_HAVE_FLOAT64
double LaneSquaredDeviations(const float* x, size_t n, double m) {
  constexpr size_t kLanes = reference::kLanes;
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const size_t step = hn::Lanes(dd);
  // A block must split into whole vectors: 4 doubles per vector make 8 steps per block. A vector
  // length that does not divide 32 would run past the lane array, so it takes the scalar form.
  if (kLanes % step != 0) return reference::laneSquaredDeviations(x, n, m);
  // The 32 lanes live in memory, a vector of them at a time (scalable vectors cannot form arrays).
  HWY_ALIGN double lane[kLanes] = {};
  const auto mean = hn::Set(dd, m);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; k += step) {
      // Widening to double comes before the subtraction, as in the scalar form. Multiply and add
      // stay separate operations, since a fused one rounds once and could change the last bits.
      const auto d = hn::Sub(hn::PromoteTo(dd, hn::LoadU(df, x + i + k)), mean);
      hn::Store(hn::Add(hn::Load(dd, lane + k), hn::Mul(d, d)), dd, lane + k);
    }
  return reference::foldLanes(lane, reference::remainderSquares(x, i, n, m));
}

void ScaleDeviations(const float* src, float* dst, size_t n, double m, double s) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const size_t step = hn::Lanes(dd);
  const auto mean = hn::Set(dd, m), scale = hn::Set(dd, s);
  size_t i = 0;
  for (; i + step <= n; i += step)
    hn::StoreU(hn::DemoteTo(df, hn::Mul(hn::Sub(hn::PromoteTo(dd, hn::LoadU(df, src + i)), mean), scale)), df, dst + i);
  // Fewer than step elements are left here, possibly none.
  reference::scaleDeviations(src + i, dst + i, n - i, m, s);
}
#else
// Targets without double vectors use the scalar loops under the same names, so Table() needs no
// special case.
double LaneSquaredDeviations(const float* x, size_t n, double m) { return reference::laneSquaredDeviations(x, n, m); }
void ScaleDeviations(const float* src, float* dst, size_t n, double m, double s) {
  reference::scaleDeviations(src, dst, n, m, s);
}
#endif

void FlushHalves(uint16_t* h, size_t n) {
  const hn::ScalableTag<uint16_t> d;
  const size_t step = hn::Lanes(d);
  const auto expMask = hn::Set(d, 0x7c00), zero = hn::Zero(d);
  const auto keepSign = hn::Set(d, 0x8000), keepAll = hn::Set(d, 0xffff);
  size_t i = 0;
  for (; i + step <= n; i += step) {
    const auto v = hn::LoadU(d, h + i);
    // A zero exponent field selects the sign-only mask: 0x8001 becomes 0x8000, while 0x0400, the
    // smallest normal, passes unchanged.
    const auto keep = hn::IfThenElse(hn::Eq(hn::And(v, expMask), zero), keepSign, keepAll);
    hn::StoreU(hn::And(v, keep), d, h + i);
  }
  reference::flushHalves(h + i, n - i);
}

// Compiled once per target namespace, so each target has its own static table pointing at its own
// kernels.
const LaneKernels* Table() {
  static const LaneKernels kernels{hwy::TargetName(HWY_TARGET), &LaneSquaredDeviations, &ScaleDeviations,
                                   &FlushHalves};
  return &kernels;
}

}  // namespace zu::a2x::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::a2x {

HWY_EXPORT(Table);

// The target is looked up on each call, so a reference kept by a caller stays with the target
// chosen when it was fetched.
const LaneKernels& dispatchedLanes() { return *HWY_DYNAMIC_DISPATCH(Table)(); }

const LaneKernels& scalarLanes() {
  static const LaneKernels kernels{"scalar reference", &reference::laneSquaredDeviations, &reference::scaleDeviations,
                                   &reference::flushHalves};
  return kernels;
}

namespace {
const char* lanesTarget() { return dispatchedLanes().target; }
const simd::FamilyRegistration kA2xFamily("a2x", &lanesTarget);
}  // namespace

}  // namespace zu::a2x
#endif  // HWY_ONCE
