// Vector kernels, compiled once per SIMD target and chosen at run time by Highway's dynamic
// dispatch. Every variant gives the bits of the scalar reference in zu_simd_scalar.h; the
// elements after the last full vector go through that reference.

#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
// Names this very file, because foreach_target.h includes it again for each target. Everything
// outside the HWY_ONCE block is therefore compiled repeatedly, each time into a different
// HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "base/zu_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "base/zu_simd_caps-inl.h"
#include "base/zu_half_vectors-inl.h"
#include "base/zu_simd.h"
#include "base/zu_simd_scalar.h"
#include "base/zu_simd_targets.h"

HWY_BEFORE_NAMESPACE();
namespace zu::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class DF>
HWY_INLINE VecU<DF> LoadHalves(DF df, const uint16_t* p) {
  const hn::RebindToUnsigned<DF> du;
  // Rebind keeps the lane count of df, so one call reads exactly Lanes(df) halves, from an address
  // that needs no alignment.
  const hn::Rebind<uint16_t, DF> d16;
  (void)df;
  return hn::PromoteTo(du, hn::LoadU(d16, p));
}

template <class DF>
HWY_INLINE hn::Vec<DF> LoadHalfFloats(DF df, const uint16_t* p) {
  return FloatOfHalfBits(df, LoadHalves(df, p));
}

// half(d_i / 3) for the lanes starting at pixel i, d_i = sum over planes of |half(a - b)|.
template <class DF>
HWY_INLINE hn::Vec<DF> MeanDiff(DF df, const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  // Plane c starts at c * n, so n is the plane stride here as well as the pixel count. Each
  // difference is rounded to half before its sign is dropped, as in scalar::retrieveMeanDiff.
  const auto term = [&](size_t c) {
    const auto diff = hn::Sub(LoadHalfFloats(df, a + c * n + i), LoadHalfFloats(df, b + c * n + i));
    return hn::Abs(RoundHalf(df, diff));
  };
  // The running sum stays in float and is added in plane order; another order could round
  // differently and lose equality with the scalar reference. Differences of 0.5, 0.25 and 0 give
  // 0.75, and a mean of 0.25.
  auto d = term(0);
  d = hn::Add(d, term(1));
  d = hn::Add(d, term(2));
  return RoundHalf(df, hn::Div(d, hn::Set(df, 3.0f)));
}

void F32ToF16(const float* src, uint16_t* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  // Runs only while a whole vector fits. With n = 10 and 8 lanes it handles elements 0 to 7 and
  // leaves i = 8, so the scalar call below takes the last two; with n below the lane count the
  // scalar call takes them all.
  for (; i + lanes <= n; i += lanes) StoreAsHalves(df, hn::LoadU(df, src + i), dst + i);
  scalar::f32ToF16(src + i, dst + i, n - i);
}

void F16ToF32(const uint16_t* src, float* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(LoadHalfFloats(df, src + i), df, dst + i);
  scalar::f16ToF32(src + i, dst + i, n - i);
}

void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t lanes = hn::Lanes(df);
  // Used as a divisor on purpose: 1/255 is not exact in float, so multiplying by a reciprocal
  // could give other bits than unitByteToHalf.
  const auto k255 = hn::Set(df, 255.0f);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r, g, b;
    // Consumes 3 * lanes packed bytes and sorts them into one vector per colour. Bytes widen to
    // int32 and then to float without loss, so the division is the first step that rounds.
    hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
    StoreAsHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, r)), k255), dst + i);
    StoreAsHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, g)), k255), dst + planeStride + i);
    StoreAsHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, b)), k255), dst + 2 * planeStride + i);
  }
  // Planes sit planeStride apart while only n elements of each are written, so planeStride must be
  // at least n to keep the planes from overlapping.
  for (; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) dst[c * planeStride + i] = scalar::unitByteToHalf(rgb[3 * i + c]);
  }
}

// Only a goes through half precision; b and the product keep full float precision. Each vector is
// loaded before its result is stored, so out may be the same array as a or b.
void RoundF16Mul(const float* a, const float* b, float* out, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::Mul(hn::LoadU(df, b + i), RoundHalf(df, hn::LoadU(df, a + i))), df, out + i);
  }
  scalar::roundF16Mul(a + i, b + i, out + i, n - i);
}

// The per-pixel terms are computed a vector at a time; the sum runs over them in pixel order.
float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  // HWY_MAX_BYTES bounds the vector size of the target, so the array holds any Lanes(df).
  // hn::Store needs an aligned address, hence HWY_ALIGN.
  HWY_ALIGN float terms[HWY_MAX_BYTES / sizeof(float)];
  float sum = 0.0f;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto t = RoundHalf(df, hn::Mul(MeanDiff(df, a, b, n, i), LoadHalfFloats(df, w + i)));
    hn::Store(t, df, terms);
    // Float addition is not associative: a sum across whole vectors would group the terms by lane
    // count and make the result depend on the target.
    for (size_t j = 0; j < lanes; ++j) sum = sum + terms[j];
  }
  for (; i < n; ++i) sum = sum + scalar::pooledTerm(a, b, w, n, i);
  return sum;
}

// Here n is only the plane stride of a and b; the pixels summed are [lo, hi), and an empty range
// gives 0. Adding the results of several subranges can round differently from one pass over the
// whole range.
float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                             size_t hi) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  HWY_ALIGN float terms[HWY_MAX_BYTES / sizeof(float)];
  float sum = 0.0f;
  size_t i = lo;
  for (; i + lanes <= hi; i += lanes) {
    // Unlike the pooled term, the weight is already float and the product is not rounded to half.
    const auto t = hn::Mul(hn::LoadU(df, w + i), MeanDiff(df, a, b, n, i));
    hn::Store(t, df, terms);
    for (size_t j = 0; j < lanes; ++j) sum = sum + terms[j];
  }
  for (; i < hi; ++i) sum = sum + scalar::exactTerm(a, b, w, n, i);
  return sum;
}

// Defined for each target in zu_conv3x3_simd.cpp.
void Conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weight, const float* bias, int cout,
                  float* out, int begin, int end);

// Each target gets its own static table, so the returned pointer stays valid for the whole run.
// The initialisers are positional and must follow the field order of Kernels.
const Kernels* KernelTable() {
  static const Kernels kernels{hwy::TargetName(HWY_TARGET), &F32ToF16,           &F16ToF32,
                               &Rgb8ToPlanarF16,            &RoundF16Mul,        &RetrieveTermPooled,
                               &RetrieveTermExactRange,     &Conv3x3Range};
  return &kernels;
}

}  // namespace zu::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::simd {

// Each export builds a table of the per-target variants, which HWY_DYNAMIC_DISPATCH below indexes
// by the chosen target. This block is compiled once, after the variants it refers to are declared.
HWY_EXPORT(F32ToF16);
HWY_EXPORT(F16ToF32);
HWY_EXPORT(Rgb8ToPlanarF16);
HWY_EXPORT(RoundF16Mul);
HWY_EXPORT(RetrieveTermPooled);
HWY_EXPORT(RetrieveTermExactRange);
HWY_EXPORT(KernelTable);

void f32ToF16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n); }

void f16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n); }

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  HWY_DYNAMIC_DISPATCH(Rgb8ToPlanarF16)(rgb, dst, planeStride, n);
}

void roundF16Mul(const float* a, const float* b, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(RoundF16Mul)(a, b, out, n);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermPooled)(a, b, w, n);
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                             size_t hi) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExactRange)(a, b, w, n, lo, hi);
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return retrieveTermExactRange(a, b, w, n, 0, n);
}

// A compile-time mask: it can include targets that the running processor does not support.
int64_t compiledTargets() { return HWY_TARGETS; }

// Dispatch happens on every call, so a reference kept from earlier goes on naming the older
// variant after the selected target changes.
const Kernels& dispatchedKernels() { return *HWY_DYNAMIC_DISPATCH(KernelTable)(); }

const Kernels& scalarKernels() {
  static const Kernels kernels{"scalar reference",         &scalar::f32ToF16,           &scalar::f16ToF32,
                               &scalar::rgb8ToPlanarF16,   &scalar::roundF16Mul,        &scalar::retrieveTermPooled,
                               &scalar::retrieveTermExactRange, &scalar::conv3x3Range};
  return kernels;
}

}  // namespace zu::simd
#endif  // HWY_ONCE
