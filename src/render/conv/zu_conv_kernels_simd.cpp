// Vector kernels of the convolution backend, compiled once per SIMD target and chosen at run time.
// Halves are loaded and widened to floats, every tap is one fused multiply-add in the reference's
// order, and each finished row goes back to halves through the library's rounding converter, so
// targets with fused multiply-add give the scalar reference's bits.

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/conv/zu_conv_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace zu::conv::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Per-thread working memory, grown on demand and kept: warm calls allocate nothing.
struct Scratch {
  std::vector<float> weights;  // the block's weights (or the GEMM's rows) widened to floats
  std::vector<float> rows;     // float sums of the rows before rounding to halves
};

Scratch& scratch() {
  static thread_local Scratch s;
  return s;
}

// Output pixels of one chunk: one or two vectors along x (two keep enough independent sums in
// flight to hide the adder's latency), for CB channels. No arrays of vectors: sizeless vector
// types cannot form them.
template <int CB, bool kTwo, class DF>
HWY_INLINE void ConvChunk(DF df, const ConvRows& j, const float* w, const float* bias, int cinPad, int y, int x,
                          float* rows, size_t rowStride) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  const size_t N = hn::Lanes(df);
  const int k = j.kernel;
  const int taps = k * k;
  const int off = 1 - k / 2;
  using V = hn::Vec<DF>;
  V a0 = hn::Set(df, bias[0]), a1 = hn::Set(df, bias[1]);
  V a2 = hn::Set(df, bias[CB > 2 ? 2 : 0]), a3 = hn::Set(df, bias[CB > 3 ? 3 : 0]);
  V b0 = a0, b1 = a1, b2 = a2, b3 = a3;
  const auto* in = reinterpret_cast<const hwy::float16_t*>(j.in);
  for (int ci = 0; ci < cinPad; ++ci) {
    const hwy::float16_t* plane = in + ci * j.inGeo.plane + size_t(x + off);
    for (int ky = 0; ky < k; ++ky) {
      const hwy::float16_t* row = plane + size_t(y + ky + off) * j.inGeo.stride;
      for (int kx = 0; kx < k; ++kx) {
        const float* wt = w + (size_t(ci) * taps + ky * k + kx) * CB;
        const V w0 = hn::Set(df, wt[0]), w1 = hn::Set(df, wt[1]);
        const V w2 = hn::Set(df, wt[CB > 2 ? 2 : 0]), w3 = hn::Set(df, wt[CB > 3 ? 3 : 0]);
        const V s = hn::PromoteTo(df, hn::LoadU(dh, row + kx));
        a0 = hn::MulAdd(w0, s, a0);
        a1 = hn::MulAdd(w1, s, a1);
        if (CB > 2) a2 = hn::MulAdd(w2, s, a2);
        if (CB > 3) a3 = hn::MulAdd(w3, s, a3);
        if (kTwo) {
          const V t = hn::PromoteTo(df, hn::LoadU(dh, row + kx + N));
          b0 = hn::MulAdd(w0, t, b0);
          b1 = hn::MulAdd(w1, t, b1);
          if (CB > 2) b2 = hn::MulAdd(w2, t, b2);
          if (CB > 3) b3 = hn::MulAdd(w3, t, b3);
        }
      }
    }
  }
  if (j.relu) {
    const V zero = hn::Zero(df);
    a0 = hn::Max(a0, zero), a1 = hn::Max(a1, zero), a2 = hn::Max(a2, zero), a3 = hn::Max(a3, zero);
    b0 = hn::Max(b0, zero), b1 = hn::Max(b1, zero), b2 = hn::Max(b2, zero), b3 = hn::Max(b3, zero);
  }
  float* at = rows + x;
  hn::StoreU(a0, df, at);
  hn::StoreU(a1, df, at + rowStride);
  if (CB > 2) hn::StoreU(a2, df, at + 2 * rowStride);
  if (CB > 3) hn::StoreU(a3, df, at + 3 * rowStride);
  if (kTwo) {
    hn::StoreU(b0, df, at + N);
    hn::StoreU(b1, df, at + N + rowStride);
    if (CB > 2) hn::StoreU(b2, df, at + N + 2 * rowStride);
    if (CB > 3) hn::StoreU(b3, df, at + N + 3 * rowStride);
  }
}

template <int CB>
void ConvBlock(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  Scratch& s = scratch();
  const size_t wn = size_t(b.cinPad) * j.kernel * j.kernel * CB;
  if (s.weights.size() < wn) s.weights.resize(wn);
  simd::f16ToF32(b.weights, s.weights.data(), wn);
  const size_t rowStride = size_t(j.width) + 2 * N;
  if (s.rows.size() < CB * rowStride) s.rows.resize(CB * rowStride);
  for (int y = y0; y < y1; ++y) {
    int x = 0;
    for (; x + int(2 * N) <= j.width; x += int(2 * N))
      ConvChunk<CB, true>(df, j, s.weights.data(), b.bias, b.cinPad, y, x, s.rows.data(), rowStride);
    for (; x < j.width; x += int(N))
      ConvChunk<CB, false>(df, j, s.weights.data(), b.bias, b.cinPad, y, x, s.rows.data(), rowStride);
    for (int c = 0; c < CB; ++c)
      simd::f32ToF16(s.rows.data() + c * rowStride,
                     j.out + size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + 1, size_t(j.width));
  }
}

void ConvBlockRows(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  switch (b.size) {
    case 4:
      return ConvBlock<4>(j, b, y0, y1);
    case 3:
      return ConvBlock<3>(j, b, y0, y1);
    default:
      return ConvBlock<2>(j, b, y0, y1);
  }
}

void BasisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const size_t N = hn::Lanes(df);
  Scratch& s = scratch();
  const size_t an = size_t(rows) * depth;
  if (s.weights.size() < an) s.weights.resize(an);
  simd::f16ToF32(a, s.weights.data(), an);
  const float* w = s.weights.data();
  const size_t span = c1 - c0;
  if (s.rows.size() < 4 * (span + N)) s.rows.resize(4 * (span + N));
  const auto* bh = reinterpret_cast<const hwy::float16_t*>(basis);
  using V = hn::Vec<decltype(df)>;
  for (int r = 0; r < rows; r += 4) {
    float* rowsOut = s.rows.data();
    size_t c = c0;
    for (; c + N <= c1; c += N) {
      V a0 = hn::Zero(df), a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < depth; ++k) {
        const V v = hn::PromoteTo(df, hn::LoadU(dh, bh + size_t(k) * cols + c));
        a0 = hn::MulAdd(hn::Set(df, w[size_t(r) * depth + k]), v, a0);
        a1 = hn::MulAdd(hn::Set(df, w[size_t(r + 1) * depth + k]), v, a1);
        a2 = hn::MulAdd(hn::Set(df, w[size_t(r + 2) * depth + k]), v, a2);
        a3 = hn::MulAdd(hn::Set(df, w[size_t(r + 3) * depth + k]), v, a3);
      }
      hn::StoreU(a0, df, rowsOut + (c - c0));
      hn::StoreU(a1, df, rowsOut + span + (c - c0));
      hn::StoreU(a2, df, rowsOut + 2 * span + (c - c0));
      hn::StoreU(a3, df, rowsOut + 3 * span + (c - c0));
    }
    for (; c < c1; ++c)
      for (int q = 0; q < 4; ++q) {
        float acc = 0.0f;
        for (int k = 0; k < depth; ++k)
          acc = std::fma(w[size_t(r + q) * depth + k], half::toFloat(basis[size_t(k) * cols + c]), acc);
        rowsOut[q * span + (c - c0)] = acc;
      }
    for (int q = 0; q < 4; ++q) simd::f32ToF16(rowsOut + q * span, out + size_t(r + q) * cols + c0, span);
  }
}

const Kernels* KernelTable() {
  static const Kernels k{hwy::TargetName(HWY_TARGET), HWY_NATIVE_FMA != 0, &ConvBlockRows, &BasisGemm};
  return &k;
}

}  // namespace zu::conv::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::conv {

HWY_EXPORT(ConvBlockRows);
HWY_EXPORT(BasisGemm);
HWY_EXPORT(KernelTable);

namespace {
std::atomic<bool> halfArithmeticEnabled{true};
}  // namespace

void setHalfArithmeticEnabled(bool enabled) { halfArithmeticEnabled.store(enabled); }

void convBlockRows(const ConvRows& job, const PackedBlock& block, int y0, int y1) {
  static const HalfConvKernel half = halfArithmeticConv();
  if (half != nullptr && halfArithmeticEnabled.load(std::memory_order_relaxed)) return half(job, block, y0, y1);
  HWY_DYNAMIC_DISPATCH(ConvBlockRows)(job, block, y0, y1);
}

void basisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(BasisGemm)(a, rows, depth, basis, cols, c0, c1, out);
}

const Kernels& dispatchedKernels() { return *HWY_DYNAMIC_DISPATCH(KernelTable)(); }

}  // namespace zu::conv
#endif  // HWY_ONCE
