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
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace zu::conv::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Floats of a pass's sums over rows `width` wide (8 channels, with room for a vector past the row).
size_t PassSums(int width) { return 8 * (size_t(width) + 2 * hn::Lanes(hn::ScalableTag<float>())); }
// Floats of the GEMM's sums over `span` columns (4 rows, with room for a vector past them).
size_t GemmSums(size_t span) { return 4 * (span + hn::Lanes(hn::ScalableTag<float>())); }

// How far ahead along an input row a chunk asks for the cache lines of the chunks after it.
constexpr size_t kPrefetchHalves = 96;

// Every accumulator index a chunk may use: sizeless vector types cannot form arrays, so the
// accumulators are named variables a0..a7 (first vector along x), b0..b7 (second) and g0..g7
// (third).
#define ZU_EACH_CHANNEL(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)

// Output pixels of one chunk for CB channels: XV vectors along x (1 to 3), CB x XV sums in
// registers, every weight broadcast once per tap and used for each vector. Channel c of the chunk
// takes its weights at w[(ci * taps + tap) * wStride + c] and its bias at bias[c]; its float row
// goes to rows + c * rowStride.

template <int CB, int XV, class DF>
HWY_INLINE void ConvChunk(DF df, const ConvRows& j, const float* w, int wStride, const float* bias, int inputs, int y,
                          int x, float* rows, size_t rowStride) {
  static_assert(CB >= 1 && CB <= 8 && XV >= 1 && XV <= 3, "chunk shape");
  const hn::Rebind<hwy::float16_t, DF> dh;
  const size_t N = hn::Lanes(df);
  const int k = j.kernel;
  const int taps = k * k;
  const int off = 1 - k / 2;
  using V = hn::Vec<DF>;
#define ZU_INIT(c)                                  \
  V a##c = hn::Set(df, bias[(c) < CB ? (c) : 0]); \
  V b##c = a##c;                                  \
  V g##c = a##c;
  ZU_EACH_CHANNEL(ZU_INIT)
#undef ZU_INIT
  const auto* in = reinterpret_cast<const hwy::float16_t*>(j.in);
  for (int ci = 0; ci < inputs; ++ci) {
    const hwy::float16_t* plane = in + ci * j.inGeo.plane + size_t(x + off);
    for (int ky = 0; ky < k; ++ky) {
      const hwy::float16_t* row = plane + size_t(y + ky + off) * j.inGeo.stride;
      hwy::Prefetch(row + kPrefetchHalves);
      for (int kx = 0; kx < k; ++kx) {
        const float* wt = w + (size_t(ci) * taps + ky * k + kx) * size_t(wStride);
        const V s = hn::PromoteTo(df, hn::LoadU(dh, row + kx));
        const V t = XV >= 2 ? hn::PromoteTo(df, hn::LoadU(dh, row + kx + N)) : s;
        const V u = XV == 3 ? hn::PromoteTo(df, hn::LoadU(dh, row + kx + 2 * N)) : s;
#define ZU_TAP(c)                              \
  if constexpr ((c) < CB) {                    \
    const V wc = hn::Set(df, wt[c]);           \
    a##c = hn::MulAdd(wc, s, a##c);            \
    if constexpr (XV >= 2) b##c = hn::MulAdd(wc, t, b##c); \
    if constexpr (XV == 3) g##c = hn::MulAdd(wc, u, g##c); \
  }
        ZU_EACH_CHANNEL(ZU_TAP)
#undef ZU_TAP
      }
    }
  }
  const V zero = hn::Zero(df);
  float* at = rows + x;
#define ZU_STORE(c)                                                                  \
  if constexpr ((c) < CB) {                                                          \
    hn::StoreU(j.relu ? hn::Max(a##c, zero) : a##c, df, at + (c) * rowStride);       \
    if constexpr (XV >= 2) hn::StoreU(j.relu ? hn::Max(b##c, zero) : b##c, df, at + N + (c) * rowStride); \
    if constexpr (XV == 3) hn::StoreU(j.relu ? hn::Max(g##c, zero) : g##c, df, at + 2 * N + (c) * rowStride); \
  }
  ZU_EACH_CHANNEL(ZU_STORE)
#undef ZU_STORE
}

// Every vector of sums a narrow chunk may use: s<v><c> for vector v along x and channel c < 4.
#define ZU_EACH_VECTOR(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)

// Output pixels of one chunk for CB (at most 4) channels: XV vectors along x (up to 8), CB x XV
// sums in registers; the tap's CB weights are broadcast once and held while each input vector is
// loaded once for them. Same arguments and sums as ConvChunk.
template <int CB, int XV, class DF>
HWY_INLINE void ConvChunkNarrow(DF df, const ConvRows& j, const float* w, int wStride, const float* bias, int inputs,
                                int y, int x, float* rows, size_t rowStride) {
  static_assert(CB >= 1 && CB <= 4 && XV >= 1 && XV <= 8, "narrow chunk shape");
  const hn::Rebind<hwy::float16_t, DF> dh;
  const size_t N = hn::Lanes(df);
  const int k = j.kernel;
  const int taps = k * k;
  const int off = 1 - k / 2;
  using V = hn::Vec<DF>;
  constexpr int kC1 = CB > 1 ? 1 : 0, kC2 = CB > 2 ? 2 : 0, kC3 = CB > 3 ? 3 : 0;
#define ZU_INIT(v)                   \
  V s##v##0 = hn::Set(df, bias[0]);   \
  V s##v##1 = hn::Set(df, bias[kC1]); \
  V s##v##2 = hn::Set(df, bias[kC2]); \
  V s##v##3 = hn::Set(df, bias[kC3]);
  ZU_EACH_VECTOR(ZU_INIT)
#undef ZU_INIT
  const auto* in = reinterpret_cast<const hwy::float16_t*>(j.in);
  for (int ci = 0; ci < inputs; ++ci) {
    const hwy::float16_t* plane = in + ci * j.inGeo.plane + size_t(x + off);
    for (int ky = 0; ky < k; ++ky) {
      const hwy::float16_t* row = plane + size_t(y + ky + off) * j.inGeo.stride;
      hwy::Prefetch(row + kPrefetchHalves);
      for (int kx = 0; kx < k; ++kx) {
        const float* wt = w + (size_t(ci) * taps + ky * k + kx) * size_t(wStride);
        const V w0 = hn::Set(df, wt[0]), w1 = hn::Set(df, wt[kC1]), w2 = hn::Set(df, wt[kC2]), w3 = hn::Set(df, wt[kC3]);
#define ZU_TAP(v)                                                          \
  if constexpr ((v) < XV) {                                                \
    const V t = hn::PromoteTo(df, hn::LoadU(dh, row + kx + (v) * N));      \
    s##v##0 = hn::MulAdd(w0, t, s##v##0);                                  \
    if constexpr (CB > 1) s##v##1 = hn::MulAdd(w1, t, s##v##1);            \
    if constexpr (CB > 2) s##v##2 = hn::MulAdd(w2, t, s##v##2);            \
    if constexpr (CB > 3) s##v##3 = hn::MulAdd(w3, t, s##v##3);            \
  }
        ZU_EACH_VECTOR(ZU_TAP)
#undef ZU_TAP
      }
    }
  }
  const V zero = hn::Zero(df);
  float* at = rows + x;
#define ZU_STORE_ONE(v, c) hn::StoreU(j.relu ? hn::Max(s##v##c, zero) : s##v##c, df, at + (v) * N + (c) * rowStride);
#define ZU_STORE(v)                                \
  if constexpr ((v) < XV) {                        \
    ZU_STORE_ONE(v, 0)                             \
    if constexpr (CB > 1) { ZU_STORE_ONE(v, 1) }   \
    if constexpr (CB > 2) { ZU_STORE_ONE(v, 2) }   \
    if constexpr (CB > 3) { ZU_STORE_ONE(v, 3) }   \
  }
  ZU_EACH_VECTOR(ZU_STORE)
#undef ZU_STORE
#undef ZU_STORE_ONE
}

// Vector registers of the target: 32 on AVX-512, NEON and SVE, 16 on AVX2 and SSE. A pass runs up
// to a quarter of them in channels and keeps up to three quarters as sums, so each broadcast weight
// feeds several multiply-adds and the input vectors fit beside the sums: with fewer vectors, the
// loads of weights and inputs outnumber what the load ports serve per cycle.
constexpr int kVectorRegisters = HWY_MAX_BYTES >= 64 || HWY_ARCH_ARM ? 32 : 16;
constexpr int kPassChannels = kVectorRegisters / 4;
constexpr int kSumRegisters = kVectorRegisters * 3 / 4;
// The most vectors a chunk of CB channels takes: as many as the sums' registers hold, at most 8
// (a wide chunk holds its input vectors, so it takes at most 3).
constexpr int WidestChunk(int cb) {
  const int fit = kSumRegisters / cb < 8 ? kSumRegisters / cb : 8;
  return cb * fit + cb + 1 <= kVectorRegisters ? fit : fit < 3 ? fit : 3;
}

// XV vectors of CB channels from (y, x): held weights where the registers allow, else held inputs.
template <int CB, int XV, class DF>
HWY_INLINE void ConvChunkOf(DF df, const ConvRows& j, const PackedBlock& b, const float* w, int c0, int y, int x,
                            float* rows, size_t rowStride) {
  if constexpr (CB <= 4 && CB * XV + CB + 1 <= kVectorRegisters)
    ConvChunkNarrow<CB, XV>(df, j, w + c0, b.size, b.bias + c0, b.weighted(), y, x, rows, rowStride);
  else
    ConvChunk<CB, XV>(df, j, w + c0, b.size, b.bias + c0, b.weighted(), y, x, rows, rowStride);
}

// Rows of CB channels starting at channel c0 of the block (weights of the block's whole width). A
// row goes in chunks of WidestChunk(CB) vectors, the rest in one chunk. (Evening out the chunks,
// 13 vectors of 8 channels as 3 + 3 + 3 + 2 + 2 instead of 3 + 3 + 3 + 3 + 1, measured slower
// here, unlike on the bfloat16 road.)
template <int CB>
void ConvPass(const ConvRows& j, const PackedBlock& b, const float* w, int c0, int y0, int y1, float* rows,
              size_t rowStride) {
  const hn::ScalableTag<float> df;
  const int N = int(hn::Lanes(df));
  constexpr int kWidest = WidestChunk(CB);
  static_assert(kWidest * CB <= kSumRegisters, "the sums fit their registers");
  const int perRow = (j.width + N - 1) / N;
  for (int y = y0; y < y1; ++y) {
    if constexpr (kWidest == 3) {
      int v = 0;
      for (; v + 3 <= perRow; v += 3) ConvChunkOf<CB, 3>(df, j, b, w, c0, y, v * N, rows, rowStride);
      if (v + 2 <= perRow) ConvChunkOf<CB, 2>(df, j, b, w, c0, y, v * N, rows, rowStride), v += 2;
      if (v < perRow) ConvChunkOf<CB, 1>(df, j, b, w, c0, y, v * N, rows, rowStride);
    } else {
      for (int v = 0; v < perRow;) {
        const int xv = perRow - v < kWidest ? perRow - v : kWidest;
        withChunkWidth<kWidest>(xv, [&](auto width) {
          ConvChunkOf<CB, decltype(width)::value>(df, j, b, w, c0, y, v * N, rows, rowStride);
        });
        v += xv;
      }
    }
    for (int c = 0; c < CB; ++c)
      simd::f32ToF16(rows + c * rowStride,
                     j.out + size_t(b.co + c0 + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + 1,
                     size_t(j.width));
  }
}

void ConvBlockRows(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  std::vector<float>& sums = memoryOf(j).sums;
  const float* w = b.floats;
  const size_t rowStride = size_t(j.width) + 2 * N;
  if (sums.size() < PassSums(j.width)) sums.resize(PassSums(j.width));
  float* rows = sums.data();
  forEachPass<kPassChannels>(b.size, [&](int c0, auto width) {
    ConvPass<decltype(width)::value>(j, b, w, c0, y0, y1, rows, rowStride);
  });
}

void BasisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out, KernelMemory& memory) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const size_t N = hn::Lanes(df);
  const size_t an = size_t(rows) * depth;
  if (memory.gemmRows.size() < an) memory.gemmRows.resize(an);
  simd::f16ToF32(a, memory.gemmRows.data(), an);
  const float* w = memory.gemmRows.data();
  const size_t span = c1 - c0;
  if (memory.sums.size() < GemmSums(span)) memory.sums.resize(GemmSums(span));
  const auto* bh = reinterpret_cast<const hwy::float16_t*>(basis);
  using V = hn::Vec<decltype(df)>;
  for (int r = 0; r < rows; r += 4) {
    float* rowsOut = memory.sums.data();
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

// The upsampling's taps of every output column, and the weights 1 - f beside f.
struct UpsampleColumns {
  int32_t i0[kCrop], i1[kCrop];
  float f[kCrop], g[kCrop];
  UpsampleColumns() {
    for (int o = 0; o < kCrop; ++o) {
      const Upsample8Tap t = upsample8Tap(o);
      i0[o] = t.i0, i1[o] = t.i1, f[o] = t.f, g[o] = 1.0f - t.f;
    }
  }
};

const UpsampleColumns& upsampleColumns() {
  static const UpsampleColumns c;
  return c;
}

// Columns [x, x + lanes) of the upsampling's row between source rows r0 and r1 (weights 1 - fy, fy).
// The reference's products and sums in its order, none fused.
template <class DF>
HWY_INLINE hn::Vec<DF> Upsample8(DF df, const UpsampleColumns& c, const float* r0, const float* r1, hn::Vec<DF> gy,
                                 hn::Vec<DF> fy, size_t x) {
  const hn::RebindToSigned<DF> di;
  const auto i0 = hn::LoadU(di, c.i0 + x), i1 = hn::LoadU(di, c.i1 + x);
  const auto f = hn::LoadU(df, c.f + x), g = hn::LoadU(df, c.g + x);
  const auto top = hn::Add(hn::Mul(hn::GatherIndex(df, r0, i0), g), hn::Mul(hn::GatherIndex(df, r0, i1), f));
  const auto bottom = hn::Add(hn::Mul(hn::GatherIndex(df, r1, i0), g), hn::Mul(hn::GatherIndex(df, r1, i1), f));
  return hn::Add(hn::Mul(top, gy), hn::Mul(bottom, fy));
}

void Occ512Rows(const float* occ, int y0, int y1, uint16_t* occ512) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  const UpsampleColumns& c = upsampleColumns();
  HWY_ALIGN float row[kCrop];
  for (int y = y0; y < y1; ++y) {
    const Upsample8Tap ty = upsample8Tap(y);
    const auto fy = hn::Set(df, ty.f), gy = hn::Set(df, 1.0f - ty.f);
    for (size_t x = 0; x < size_t(kCrop); x += N)
      hn::StoreU(Upsample8(df, c, occ + ty.i0 * 64, occ + ty.i1 * 64, gy, fy, x), df, row + x);
    simd::f32ToF16(row, occ512 + size_t(y) * kCrop, kCrop);
  }
}

// A sampling position in pixels, clamped to [0, 511]; not a number is 0.
template <class DF>
HWY_INLINE hn::Vec<DF> SamplePosition(DF df, hn::Vec<DF> g) {
  const auto one = hn::Set(df, 1.0f);
  const auto s = hn::Div(hn::Sub(hn::Mul(hn::Add(g, one), hn::Set(df, float(kCrop))), one), hn::Set(df, 2.0f));
  const auto zero = hn::Zero(df);
  return hn::IfThenElse(hn::Gt(s, zero), hn::Min(s, hn::Set(df, float(kCrop - 1))), zero);
}

void WarpRows(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const size_t N = hn::Lanes(df);
  const UpsampleColumns& c = upsampleColumns();
  HWY_ALIGN float out[3][kCrop];
  const auto one = hn::Set(df, 1.0f);
  const auto lastIndex = hn::Set(di, kCrop - 1), side = hn::Set(di, kCrop);
  for (int y = y0; y < y1; ++y) {
    const Upsample8Tap ty = upsample8Tap(y);
    const auto fyRow = hn::Set(df, ty.f), gyRow = hn::Set(df, 1.0f - ty.f);
    for (size_t x = 0; x < size_t(kCrop); x += N) {
      const auto sx = SamplePosition(df, Upsample8(df, c, gridX + ty.i0 * 64, gridX + ty.i1 * 64, gyRow, fyRow, x));
      const auto sy = SamplePosition(df, Upsample8(df, c, gridY + ty.i0 * 64, gridY + ty.i1 * 64, gyRow, fyRow, x));
      const auto fx0 = hn::Floor(sx), fy0 = hn::Floor(sy);
      const auto x0 = hn::ConvertTo(di, fx0), yy0 = hn::ConvertTo(di, fy0);
      const auto x1 = hn::Min(hn::Add(x0, hn::Set(di, 1)), lastIndex);
      const auto yy1 = hn::Min(hn::Add(yy0, hn::Set(di, 1)), lastIndex);
      const auto fx = hn::Sub(sx, fx0), fy = hn::Sub(sy, fy0);
      const auto gx = hn::Sub(one, fx), gy = hn::Sub(one, fy);
      const auto top = hn::Mul(yy0, side), bottom = hn::Mul(yy1, side);
      const auto i00 = hn::Add(top, x0), i01 = hn::Add(top, x1), i10 = hn::Add(bottom, x0), i11 = hn::Add(bottom, x1);
      for (int ch = 0; ch < 3; ++ch) {
        const float* p = P + size_t(ch) * kPlane512;
        const auto upper = hn::Add(hn::Mul(gx, hn::GatherIndex(df, p, i00)), hn::Mul(fx, hn::GatherIndex(df, p, i01)));
        const auto lower = hn::Add(hn::Mul(gx, hn::GatherIndex(df, p, i10)), hn::Mul(fx, hn::GatherIndex(df, p, i11)));
        hn::StoreU(hn::Add(hn::Mul(gy, upper), hn::Mul(fy, lower)), df, out[ch] + x);
      }
    }
    for (int ch = 0; ch < 3; ++ch) simd::f32ToF16(out[ch], warped + size_t(ch) * kPlane512 + size_t(y) * kCrop, kCrop);
  }
}

const Kernels* KernelTable() {
  static const Kernels k{hwy::TargetName(HWY_TARGET), HWY_NATIVE_FMA != 0, &ConvBlockRows, &BasisGemm, &Occ512Rows,
                         &WarpRows};
  return &k;
}

}  // namespace zu::conv::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::conv {

HWY_EXPORT(ConvBlockRows);
HWY_EXPORT(BasisGemm);
HWY_EXPORT(PassSums);
HWY_EXPORT(GemmSums);
HWY_EXPORT(Occ512Rows);
HWY_EXPORT(WarpRows);
HWY_EXPORT(KernelTable);

void convBlockRows(const ConvRows& job, const PackedBlock& block, int y0, int y1) {
  static const HalfConvKernel half = halfArithmeticConv();
  if (half != nullptr && arithmetic() == Arithmetic::Half) return half(job, block, y0, y1);
  HWY_DYNAMIC_DISPATCH(ConvBlockRows)(job, block, y0, y1);
}

int stripGrain() {
  static const int halfLanes = halfKernelLanes();
  return arithmetic() == Arithmetic::Half && halfLanes > 16 ? halfLanes : 16;
}

bool bf16Runs(const PackedBlock* blocks, size_t count) {
  // A layer of an odd number of input channels has no pairs and stays on float arithmetic.
  return bf16DotConv() != nullptr && arithmetic() == Arithmetic::Bf16 && count > 0 && blocks[0].bf16Pairs != nullptr;
}

void convLayerRows(const ConvRows& job, const PackedBlock* blocks, size_t count, int y0, int y1) {
  if (bf16Runs(blocks, count)) return bf16DotConv()(job, blocks, count, y0, y1);
  if (job.inPairs != nullptr || job.outPairs != nullptr)
    throw std::runtime_error(kPairsNeedBf16);
  for (size_t i = 0; i < count; ++i) convBlockRows(job, blocks[i], y0, y1);
}

void basisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out, KernelMemory& memory) {
  HWY_DYNAMIC_DISPATCH(BasisGemm)(a, rows, depth, basis, cols, c0, c1, out, memory);
}

KernelMemory& threadKernelMemory() {
  thread_local KernelMemory memory;
  return memory;
}

namespace {
template <class T>
void growTo(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}
}  // namespace

void reserveLayerRows(KernelMemory& memory, const PackedBlock* blocks, size_t count, int width, int kernel, int rows) {
  if (count == 0) return;
  growTo(memory.sums, HWY_DYNAMIC_DISPATCH(PassSums)(width));
  if (blocks[0].bf16Pairs != nullptr)
    growTo(memory.pairBand, pairBandWords(blocks[0].cinPad / 2, width, kernel, rows));
}

void reserveBasisGemm(KernelMemory& memory, int rows, int depth, size_t span) {
  growTo(memory.gemmRows, size_t(rows) * depth);
  growTo(memory.sums, HWY_DYNAMIC_DISPATCH(GemmSums)(span));
}

void occ512Rows(const float* occ, int y0, int y1, uint16_t* occ512) {
  HWY_DYNAMIC_DISPATCH(Occ512Rows)(occ, y0, y1, occ512);
}

void warpRows(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped) {
  HWY_DYNAMIC_DISPATCH(WarpRows)(P, gridX, gridY, y0, y1, warped);
}

const Kernels& dispatchedKernels() { return *HWY_DYNAMIC_DISPATCH(KernelTable)(); }

}  // namespace zu::conv
#endif  // HWY_ONCE
