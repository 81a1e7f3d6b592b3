// Vector kernels of the convolution backend, compiled once per SIMD target and chosen at run time.
// Halves are loaded and widened to floats, every tap is one fused multiply-add in the reference's
// order, and each finished vector goes back to halves rounded to nearest even (by the processor's
// own conversion, or in integer form where the target has none), so targets with fused
// multiply-add give the scalar reference's bits.

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/conv/zu_conv_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "base/zu_simd_caps-inl.h"
#include "base/zu_half_vectors-inl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace zu::conv::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using simd::HWY_NAMESPACE::HalvesOf;
using simd::HWY_NAMESPACE::StoreAsHalves;

// Rows a wide pass's lone last vector runs at once (see WidePass).
constexpr int kTailRows = 3;

// How far ahead along an input row a chunk asks for the cache lines of the chunks after it.
constexpr size_t kPrefetchHalves = 96;

// Every accumulator index a chunk may use: sizeless vector types cannot form arrays, so the
// accumulators are named variables a0..a7 (first vector along x), b0..b7 (second) and g0..g7
// (third).
#define ZU_EACH_CHANNEL(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)

// A 3-wide kernel's taps kx = 1 and 2 read the row one and two columns on from kx = 0. Where the
// target can shift lanes across a pair of vectors in one instruction (AVX-512's valignd), a wide
// chunk widens each input row once, one vector more than it covers, and shifts it for those taps:
// a shift is cheaper than a second widening, which shares the multiply-adds' ports.
#undef ZU_CONV_SHIFTED_TAPS
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define ZU_CONV_SHIFTED_TAPS 1
// Lanes [by, by + 16) of the 32 lanes lo, hi.
template <int kBy>
HWY_INLINE hn::Vec512<float> ShiftedIn(hn::Vec512<float> hi, hn::Vec512<float> lo) {
  if constexpr (kBy == 0) return lo;
  return hn::Vec512<float>{
      _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(hi.raw), _mm512_castps_si512(lo.raw), kBy))};
}
#else
#define ZU_CONV_SHIFTED_TAPS 0
#endif

// Where a pass's chunks put their sums: channel c of the pass, row y, column x is half
// out[c * plane + y * stride + x].
struct ChunkOut {
  uint16_t* out;
  size_t plane, stride;
};

// One vector of sums (after the layer's ReLU) of channel c at column x of row y, rounded to halves.
template <class DF>
HWY_INLINE void StoreSum(DF df, const ConvRows& j, const ChunkOut& o, int c, int y, size_t x, hn::Vec<DF> sum) {
  if (j.relu) sum = hn::Max(sum, hn::Zero(df));
  const hn::Rebind<uint16_t, DF> du;
  const auto halves = HalvesOf(df, sum);
  uint16_t* p = o.out + size_t(c) * o.plane + size_t(y) * o.stride + x;
  const size_t valid = size_t(j.width) - x;
  if (valid >= hn::Lanes(du)) return hn::StoreU(halves, du, p);
  // The row's last, part-filled vector: the columns past it are the border and the next row,
  // which another band may be writing.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  hn::BlendedStore(halves, hn::FirstN(du, valid), du, p);
#else
  HWY_ALIGN uint16_t part[HWY_MAX_BYTES / sizeof(uint16_t)];  // any vector of the target
  hn::Store(halves, du, part);
  std::memcpy(p, part, valid * sizeof(uint16_t));
#endif
}

// Output pixels of one chunk for CB channels: XV vectors along x from each of RY rows from y (at
// most 3 vectors in all), CB x XV x RY sums in registers, every weight broadcast once per tap and
// used for each vector. Channel c of the chunk takes its weights at w[(ci * taps + tap) * wStride + c]
// and its bias at bias[c]; its sums go to channel c of o.
template <int CB, int XV, int RY = 1, class DF>
HWY_INLINE void ConvChunk(DF df, const ConvRows& j, const float* w, int wStride, const float* bias, int inputs, int y,
                          int x, const ChunkOut& o) {
  static_assert(CB >= 1 && CB <= 8 && XV >= 1 && RY >= 1 && XV * RY <= 3, "chunk shape");
  const hn::Rebind<hwy::float16_t, DF> dh;
  const size_t N = hn::Lanes(df);
  const int k = j.kernel;
  const int taps = k * k;
  const int off = 1 - k / 2;
  const size_t stride = j.inGeo.stride;
  // Vector i of the chunk: row i / XV of the chunk, vector i % XV along it.
  constexpr int kVectors = XV * RY;
  const auto inputAt = [&](int i) { return size_t(i / XV) * stride + size_t(i % XV) * N; };
  using V = hn::Vec<DF>;
#define ZU_INIT(c)                                  \
  V a##c = hn::Set(df, bias[(c) < CB ? (c) : 0]); \
  V b##c = a##c;                                  \
  V g##c = a##c;
  ZU_EACH_CHANNEL(ZU_INIT)
#undef ZU_INIT
  // One tap: the weights at wt times the chunk's input vectors s, t, u.
#define ZU_TAP(c)                                                  \
  if constexpr ((c) < CB) {                                        \
    const V wc = hn::Set(df, wt[c]);                               \
    a##c = hn::MulAdd(wc, s, a##c);                                \
    if constexpr (kVectors >= 2) b##c = hn::MulAdd(wc, t, b##c);   \
    if constexpr (kVectors == 3) g##c = hn::MulAdd(wc, u, g##c);   \
  }
  const auto* in = reinterpret_cast<const hwy::float16_t*>(j.in);
  const auto widened = [&](const hwy::float16_t* p) { return hn::PromoteTo(df, hn::LoadU(dh, p)); };
  for (int ci = 0; ci < inputs; ++ci) {
    const hwy::float16_t* plane = in + ci * j.inGeo.plane + size_t(x + off);
    for (int ky = 0; ky < k; ++ky) {
      const hwy::float16_t* row = plane + size_t(y + ky + off) * stride;
      hwy::Prefetch(row + kPrefetchHalves);
      const float* tapWeights = w + (size_t(ci) * taps + size_t(ky) * k) * size_t(wStride);
#if ZU_CONV_SHIFTED_TAPS
      if (RY == 1 && k == 3) {
        // the chunk's vectors and the one past them
        const V x0 = widened(row), x1 = widened(row + N);
        const V x2 = kVectors >= 2 ? widened(row + 2 * N) : x1;
        const V x3 = kVectors == 3 ? widened(row + 3 * N) : x2;
#define ZU_SHIFTED_TAP(by)                                   \
  {                                                          \
    const float* wt = tapWeights + (by) * wStride;           \
    const V s = ShiftedIn<by>(x1, x0);                       \
    const V t = kVectors >= 2 ? ShiftedIn<by>(x2, x1) : s;   \
    const V u = kVectors == 3 ? ShiftedIn<by>(x3, x2) : s;   \
    ZU_EACH_CHANNEL(ZU_TAP)                                  \
  }
        ZU_SHIFTED_TAP(0) ZU_SHIFTED_TAP(1) ZU_SHIFTED_TAP(2)
#undef ZU_SHIFTED_TAP
        continue;
      }
#endif
      for (int kx = 0; kx < k; ++kx) {
        const float* wt = tapWeights + kx * wStride;
        const V s = widened(row + kx);
        const V t = kVectors >= 2 ? widened(row + kx + inputAt(1)) : s;
        const V u = kVectors == 3 ? widened(row + kx + inputAt(2)) : s;
        ZU_EACH_CHANNEL(ZU_TAP)
      }
    }
  }
#undef ZU_TAP
#define ZU_STORE(c)                                                                                 \
  if constexpr ((c) < CB) {                                                                         \
    StoreSum(df, j, o, c, y, size_t(x), a##c);                                                      \
    if constexpr (kVectors >= 2) StoreSum(df, j, o, c, y + 1 / XV, size_t(x) + (1 % XV) * N, b##c); \
    if constexpr (kVectors == 3) StoreSum(df, j, o, c, y + 2 / XV, size_t(x) + (2 % XV) * N, g##c); \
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
                                int y, int x, const ChunkOut& o) {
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
#define ZU_STORE_ONE(v, c) StoreSum(df, j, o, c, y, size_t(x) + (v) * N, s##v##c);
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
// (a wide chunk holds its input vectors, so it takes at most 3; with shifted taps it also holds
// the vector past them and their shifts, so 2: at 3 the compiler spills sums to the stack).
constexpr int WidestChunk(int cb) {
  const int fit = kSumRegisters / cb < 8 ? kSumRegisters / cb : 8;
  return cb * fit + cb + 1 <= kVectorRegisters ? fit : fit < 3 ? fit : ZU_CONV_SHIFTED_TAPS ? 2 : 3;
}

// XV vectors of CB channels from (y, x): held weights where the registers allow, else held inputs.
template <int CB, int XV, class DF>
HWY_INLINE void ConvChunkOf(DF df, const ConvRows& j, const PackedBlock& b, const float* w, int c0, int y, int x,
                            const ChunkOut& o) {
  if constexpr (CB <= 4 && CB * XV + CB + 1 <= kVectorRegisters)
    ConvChunkNarrow<CB, XV>(df, j, w + c0, b.size, b.bias + c0, b.weighted(), y, x, o);
  else
    ConvChunk<CB, XV>(df, j, w + c0, b.size, b.bias + c0, b.weighted(), y, x, o);
}

// Rows of a wide pass in chunks of kWide vectors (3 or 2): a lone vector left at a row's end would
// broadcast each weight for one multiply-add, so it runs for kTailRows rows at once after the rows'
// other chunks.
template <int CB, int kWide>
void WidePass(const ConvRows& j, const PackedBlock& b, const float* w, int c0, int y0, int y1, const ChunkOut& o) {
  const hn::ScalableTag<float> df;
  const int N = int(hn::Lanes(df));
  const int perRow = (j.width + N - 1) / N;
  const int body = perRow % kWide == 1 ? perRow - 1 : perRow;  // vectors each row runs on its own
  for (int y = y0; y < y1; ++y) {
    int v = 0;
    for (; v + kWide <= body; v += kWide) ConvChunkOf<CB, kWide>(df, j, b, w, c0, y, v * N, o);
    if (v < body) ConvChunkOf<CB, 2>(df, j, b, w, c0, y, v * N, o);
  }
  if (body == perRow) return;
  const auto tail = [&](int y, auto rowCount) {
    ConvChunk<CB, 1, decltype(rowCount)::value>(df, j, w + c0, b.size, b.bias + c0, b.weighted(), y, body * N, o);
  };
  int y = y0;
  for (; y + kTailRows <= y1; y += kTailRows) tail(y, std::integral_constant<int, kTailRows>{});
  if (y < y1) withChunkWidth<kTailRows - 1>(y1 - y, [&](auto rowCount) { tail(y, rowCount); });
}

// Rows [y0, y1) of CB channels starting at channel c0 of the block (weights of the block's whole
// width). A narrow pass goes along each row in chunks of WidestChunk(CB) vectors, the rest in one
// chunk; a wide one as WidePass.
template <int CB>
void ConvPass(const ConvRows& j, const PackedBlock& b, const float* w, int c0, int y0, int y1, const ChunkOut& o) {
  const hn::ScalableTag<float> df;
  const int N = int(hn::Lanes(df));
  constexpr int kWidest = WidestChunk(CB);
  static_assert(kWidest * CB <= kSumRegisters, "the sums fit their registers");
  if constexpr (kWidest <= 3) {
    WidePass<CB, kWidest>(j, b, w, c0, y0, y1, o);
  } else {
    const int perRow = (j.width + N - 1) / N;
    for (int y = y0; y < y1; ++y) {
      for (int v = 0; v < perRow;) {
        const int xv = perRow - v < kWidest ? perRow - v : kWidest;
        withChunkWidth<kWidest>(xv, [&](auto width) {
          ConvChunkOf<CB, decltype(width)::value>(df, j, b, w, c0, y, v * N, o);
        });
        v += xv;
      }
    }
  }
}

void ConvBlockRows(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  forEachPass<kPassChannels>(b.size, [&](int c0, auto width) {
    const ChunkOut o{j.out + size_t(b.co + c0) * j.outGeo.plane + j.outGeo.stride + 1, j.outGeo.plane, j.outGeo.stride};
    ConvPass<decltype(width)::value>(j, b, b.floats, c0, y0, y1, o);
  });
}

// The basis is far larger than any cache and is read once a frame. A pass takes a block of columns
// and eight of the basis rows at a time, so the processor reads eight runs along rows rather than a
// short piece of every row for each vector; the block's sums wait in the thread's memory between
// passes. Each sum still takes its products in the order of the rows.
constexpr int kGemmRowsAPass = 8;

void BasisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out, KernelMemory& memory) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const size_t N = hn::Lanes(df);
  const size_t an = size_t(rows) * depth;
  if (memory.gemmRows.size() < an) memory.gemmRows.resize(an);
  if (memory.gemmSums.size() < 4 * kGemmBlockColumns) memory.gemmSums.resize(4 * kGemmBlockColumns);
  simd::f16ToF32(a, memory.gemmRows.data(), an);
  const float* w = memory.gemmRows.data();
  float* sums = memory.gemmSums.data();
  const auto* bh = reinterpret_cast<const hwy::float16_t*>(basis);
  using V = hn::Vec<decltype(df)>;
  for (size_t b0 = c0; b0 < c1; b0 += kGemmBlockColumns) {
    const size_t b1 = std::min(c1, b0 + kGemmBlockColumns);
    const size_t vectors = b0 + (b1 - b0) / N * N;
    for (int r = 0; r < rows; r += 4) {
      uint16_t* rowOut = out + size_t(r) * cols;
      const float* wr = w + size_t(r) * depth;
      for (int k0 = 0; k0 < depth; k0 += kGemmRowsAPass) {
        const int k1 = std::min(depth, k0 + kGemmRowsAPass);
        for (size_t c = b0; c < vectors; c += N) {
          float* s = sums + (c - b0);
          V a0 = hn::Zero(df), a1 = a0, a2 = a0, a3 = a0;
          if (k0 > 0) {
            a0 = hn::LoadU(df, s);
            a1 = hn::LoadU(df, s + kGemmBlockColumns);
            a2 = hn::LoadU(df, s + 2 * kGemmBlockColumns);
            a3 = hn::LoadU(df, s + 3 * kGemmBlockColumns);
          }
          for (int k = k0; k < k1; ++k) {
            const V v = hn::PromoteTo(df, hn::LoadU(dh, bh + size_t(k) * cols + c));
            a0 = hn::MulAdd(hn::Set(df, wr[k]), v, a0);
            a1 = hn::MulAdd(hn::Set(df, wr[depth + k]), v, a1);
            a2 = hn::MulAdd(hn::Set(df, wr[2 * depth + k]), v, a2);
            a3 = hn::MulAdd(hn::Set(df, wr[3 * depth + k]), v, a3);
          }
          if (k1 < depth) {
            hn::StoreU(a0, df, s);
            hn::StoreU(a1, df, s + kGemmBlockColumns);
            hn::StoreU(a2, df, s + 2 * kGemmBlockColumns);
            hn::StoreU(a3, df, s + 3 * kGemmBlockColumns);
          } else {
            StoreAsHalves(df, a0, rowOut + c);
            StoreAsHalves(df, a1, rowOut + cols + c);
            StoreAsHalves(df, a2, rowOut + 2 * cols + c);
            StoreAsHalves(df, a3, rowOut + 3 * cols + c);
          }
        }
      }
    }
    // the columns past the block's last whole vector: the reference's loop
    if (vectors < b1) scalarKernels().basisGemm(a, rows, depth, basis, cols, vectors, b1, out, memory);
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
// The reference's products and sums in its order, none fused. The columns of a vector of four lanes
// or more read source values that lie within one vector of each other (about lanes / 8 + 2 of
// them), so a vector of each source row and a permutation of its lanes stand in for gathers.
template <class DF>
HWY_INLINE hn::Vec<DF> Upsample8(DF df, const UpsampleColumns& c, const float* r0, const float* r1, hn::Vec<DF> gy,
                                 hn::Vec<DF> fy, size_t x) {
  const hn::RebindToSigned<DF> di;
  const size_t N = hn::Lanes(df);
  auto i0 = hn::LoadU(di, c.i0 + x), i1 = hn::LoadU(di, c.i1 + x);
  const auto f = hn::LoadU(df, c.f + x), g = hn::LoadU(df, c.g + x);
  hn::Vec<DF> top, bottom;
  if (N >= 4 && N <= 64) {
    // the first source column the vector reads, kept where a whole vector of the 64 fits
    const int first = int(x / 8) - 1;
    const size_t base = size_t(first < 0 ? 0 : first > int(64 - N) ? int(64 - N) : first);
    i0 = hn::Sub(i0, hn::Set(di, int32_t(base)));
    i1 = hn::Sub(i1, hn::Set(di, int32_t(base)));
    const auto at0 = hn::IndicesFromVec(df, i0), at1 = hn::IndicesFromVec(df, i1);
    const auto v0 = hn::LoadU(df, r0 + base), v1 = hn::LoadU(df, r1 + base);
    top = hn::Add(hn::Mul(hn::TableLookupLanes(v0, at0), g), hn::Mul(hn::TableLookupLanes(v0, at1), f));
    bottom = hn::Add(hn::Mul(hn::TableLookupLanes(v1, at0), g), hn::Mul(hn::TableLookupLanes(v1, at1), f));
  } else {
    top = hn::Add(hn::Mul(hn::GatherIndex(df, r0, i0), g), hn::Mul(hn::GatherIndex(df, r0, i1), f));
    bottom = hn::Add(hn::Mul(hn::GatherIndex(df, r1, i0), g), hn::Mul(hn::GatherIndex(df, r1, i1), f));
  }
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

// The least and the most of v's lanes in the lower half of the vector (h = 0) or the upper one.
template <class DI, class VI>
HWY_INLINE int LeastInHalf(DI di, VI v, int h) {
  const auto lower = hn::FirstN(di, hn::Lanes(di) / 2), far = hn::Set(di, 1 << 20);
  return hn::GetLane(hn::MinOfLanes(di, h == 0 ? hn::IfThenElse(lower, v, far) : hn::IfThenElse(lower, far, v)));
}
template <class DI, class VI>
HWY_INLINE int MostInHalf(DI di, VI v, int h) {
  const auto lower = hn::FirstN(di, hn::Lanes(di) / 2), before = hn::Set(di, -(1 << 20));
  return hn::GetLane(hn::MaxOfLanes(di, h == 0 ? hn::IfThenElse(lower, v, before) : hn::IfThenElse(lower, before, v)));
}

// Where each half of a vector samples one pair of source rows, and columns within a window of N,
// its taps come from a load of the window in each row and a permutation of its lanes instead of
// gathers; the grid of a face moves smoothly, so most vectors do. The halves' rows row[h] and
// windows' first columns base[h] (h = 0 the lower half), or false.
template <class DI, class VI>
HWY_INLINE bool SampleWindows(DI di, VI x0, VI x1, VI yy0, int (&row)[2], int (&base)[2]) {
  const int N = int(hn::Lanes(di));
  if (N < 4 || (N & (N - 1)) != 0) return false;  // a window's lane indices are kept in it by a mask
  for (int h = 0; h < 2; ++h) {
    row[h] = LeastInHalf(di, yy0, h);
    base[h] = std::min(LeastInHalf(di, x0, h), kCrop - N);
    if (MostInHalf(di, yy0, h) != row[h] || MostInHalf(di, x1, h) - base[h] >= N) return false;
  }
  return true;
}

// Where lanes of a window starting at column `base` read columns col. Lanes of the other half of
// the vector index out of the window: the mask keeps them in it, and they are not taken.
template <class DF, class VI>
HWY_INLINE auto WindowIndices(DF df, VI col, int base) {
  const hn::RebindToSigned<DF> di;
  return hn::IndicesFromVec(df, hn::And(hn::Sub(col, hn::Set(di, base)), hn::Set(di, int(hn::Lanes(df)) - 1)));
}

// The bilinear blend of four taps, the reference's products and sums in its order, none fused.
template <class V>
HWY_INLINE V BilinearBlend(V gx, V fx, V gy, V fy, V v00, V v01, V v10, V v11) {
  const V upper = hn::Add(hn::Mul(gx, v00), hn::Mul(fx, v01));
  const V lower = hn::Add(hn::Mul(gx, v10), hn::Mul(fx, v11));
  return hn::Add(hn::Mul(gy, upper), hn::Mul(fy, lower));
}

void WarpRows(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  using V = hn::Vec<decltype(df)>;
  const size_t N = hn::Lanes(df);
  const UpsampleColumns& c = upsampleColumns();
  HWY_ALIGN float out[3][kCrop];
  const auto one = hn::Set(df, 1.0f);
  const auto lastIndex = hn::Set(di, kCrop - 1), side = hn::Set(di, kCrop);
  const auto lowerHalf = hn::RebindMask(df, hn::FirstN(di, N / 2));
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
      int row[2] = {0, 0}, base[2] = {0, 0};
      if (SampleWindows(di, x0, x1, yy0, row, base)) {
        const auto left0 = WindowIndices(df, x0, base[0]), left1 = WindowIndices(df, x0, base[1]);
        const auto right0 = WindowIndices(df, x1, base[0]), right1 = WindowIndices(df, x1, base[1]);
        const size_t top0 = size_t(row[0]) * kCrop + size_t(base[0]), top1 = size_t(row[1]) * kCrop + size_t(base[1]);
        const size_t below0 = size_t(std::min(row[0] + 1, kCrop - 1)) * kCrop + size_t(base[0]);
        const size_t below1 = size_t(std::min(row[1] + 1, kCrop - 1)) * kCrop + size_t(base[1]);
        for (int ch = 0; ch < 3; ++ch) {
          const float* p = P + size_t(ch) * kPlane512;
          const V t0 = hn::LoadU(df, p + top0), t1 = hn::LoadU(df, p + top1);
          const V b0 = hn::LoadU(df, p + below0), b1 = hn::LoadU(df, p + below1);
          const V v00 = hn::IfThenElse(lowerHalf, hn::TableLookupLanes(t0, left0), hn::TableLookupLanes(t1, left1));
          const V v01 = hn::IfThenElse(lowerHalf, hn::TableLookupLanes(t0, right0), hn::TableLookupLanes(t1, right1));
          const V v10 = hn::IfThenElse(lowerHalf, hn::TableLookupLanes(b0, left0), hn::TableLookupLanes(b1, left1));
          const V v11 = hn::IfThenElse(lowerHalf, hn::TableLookupLanes(b0, right0), hn::TableLookupLanes(b1, right1));
          hn::StoreU(BilinearBlend(gx, fx, gy, fy, v00, v01, v10, v11), df, out[ch] + x);
        }
        continue;
      }
      const auto top = hn::Mul(yy0, side), bottom = hn::Mul(yy1, side);
      const auto i00 = hn::Add(top, x0), i01 = hn::Add(top, x1), i10 = hn::Add(bottom, x0), i11 = hn::Add(bottom, x1);
      for (int ch = 0; ch < 3; ++ch) {
        const float* p = P + size_t(ch) * kPlane512;
        hn::StoreU(BilinearBlend(gx, fx, gy, fy, hn::GatherIndex(df, p, i00), hn::GatherIndex(df, p, i01),
                                 hn::GatherIndex(df, p, i10), hn::GatherIndex(df, p, i11)),
                   df, out[ch] + x);
      }
    }
    for (int ch = 0; ch < 3; ++ch) simd::f32ToF16(out[ch], warped + size_t(ch) * kPlane512 + size_t(y) * kCrop, kCrop);
  }
}

// The softmax of the grid for a vector of pixels at a time: the planes' maximum, then each plane's
// exponential (kept) and their sum, then the weighted displacements, in the reference's order.
void MaskGridRows(const uint16_t* mask, size_t plane, size_t stride, const float* dispX, const float* dispY,
                  const float* grid64, int y0, int y1, float* gridX, float* gridY) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const size_t N = hn::Lanes(df);
  HWY_ALIGN float e[kMaskChannels * (HWY_MAX_BYTES / sizeof(float))];  // any vector of the target
  const auto* halves = reinterpret_cast<const hwy::float16_t*>(mask);
  const auto logit = [&](const hwy::float16_t* at, int c) { return hn::PromoteTo(df, hn::LoadU(dh, at + c * plane)); };
  const hn::RebindToSigned<decltype(df)> di;
  const auto even = hn::Mul(hn::Iota(di, 0), hn::Set(di, 2));  // each lane's offset in grid64 (x and y interleaved)
  for (int y = y0; y < y1; ++y)
    for (size_t x = 0; x < 64; x += N) {
      const hwy::float16_t* at = halves + size_t(y) * stride + x;
      auto mx = logit(at, 0);
      for (int c = 1; c < kMaskChannels; ++c) mx = hn::Max(mx, logit(at, c));
      auto sum = hn::Zero(df);
      for (int c = 0; c < kMaskChannels; ++c) {
        const auto ec = hn::Exp(df, hn::Sub(logit(at, c), mx));
        hn::Store(ec, df, e + c * N);
        sum = hn::Add(sum, ec);
      }
      auto fx = hn::Zero(df), fy = hn::Zero(df);
      for (int c = 0; c < kMaskChannels; ++c) {
        const auto w = hn::Div(hn::Load(df, e + c * N), sum);
        fx = hn::Add(fx, hn::Mul(w, hn::Set(df, dispX[c])));
        fy = hn::Add(fy, hn::Mul(w, hn::Set(df, dispY[c])));
      }
      const size_t p = size_t(y) * 64 + x;
      hn::StoreU(hn::Add(hn::GatherIndex(df, grid64 + 2 * p, even), fx), df, gridX + p);
      hn::StoreU(hn::Add(hn::GatherIndex(df, grid64 + 2 * p + 1, even), fy), df, gridY + p);
    }
}

// exp(-50 |p - c|^2) at positions (px, py), the products and sums in the reference's order, none fused.
template <class DF, class V>
HWY_INLINE V KeypointGaussian(DF df, V px, V py, const float* c) {
  const V dx = hn::Sub(px, hn::Set(df, c[0])), dy = hn::Sub(py, hn::Set(df, c[1]));
  return hn::Exp(df, hn::Mul(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Set(df, -50.0f)));
}

void KeypointHeatRows(const float* grid32, const float* ks, const float* kd, int keypoints, int y0, int y1,
                      uint16_t* out, size_t plane, size_t stride) {
  const hn::CappedTag<float, 32> df;  // a row is 32 positions
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const int N = int(hn::Lanes(df));
  // vectors that do not divide a row (possible with scalable vectors) take the reference's loop
  if (32 % N != 0) return scalarKernels().keypointHeatRows(grid32, ks, kd, keypoints, y0, y1, out, plane, stride);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < 32; x += N) {
      hn::Vec<decltype(df)> px, py;
      hn::LoadInterleaved2(df, grid32 + size_t(y * 32 + x) * 2, px, py);
      auto* o = reinterpret_cast<hwy::float16_t*>(out + size_t(y) * stride + size_t(x));
      for (int k = 0; k < keypoints; ++k) {
        const auto heat = hn::Sub(KeypointGaussian(df, px, py, ks + 3 * k), KeypointGaussian(df, px, py, kd + 3 * k));
        hn::StoreU(hn::DemoteTo(dh, heat), dh, o + size_t(k) * plane);
      }
    }
}

// Halves held in the low 16 bits of 32-bit lanes, as integers that order as the halves' values do
// (both zeros the same), and whether each is not a number.
template <class DI>
HWY_INLINE hn::Vec<DI> HalfOrderKey(DI di, hn::Vec<DI> h) {
  const auto magnitude = hn::And(h, hn::Set(di, 0x7fff));
  const auto negative = hn::ShiftRight<15>(h);  // 0 or 1
  return hn::Add(hn::Xor(magnitude, hn::Neg(negative)), negative);
}
template <class DI>
HWY_INLINE hn::Mask<DI> HalfIsNaN(DI di, hn::Vec<DI> h) {
  return hn::Gt(hn::And(h, hn::Set(di, 0x7fff)), hn::Set(di, 0x7c00));
}

// The first half unless its value is less than the second's, as std::max takes them (never when
// either is not a number): the chosen half's own bits.
template <class DI>
HWY_INLINE hn::Vec<DI> LargerHalf(DI di, hn::Vec<DI> a, hn::Vec<DI> b) {
  const auto less = hn::AndNot(hn::Or(HalfIsNaN(di, a), HalfIsNaN(di, b)),
                               hn::Lt(HalfOrderKey(di, a), HalfOrderKey(di, b)));
  return hn::IfThenElse(less, b, a);
}

void MaxPool2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int outH, int outW) {
#if HWY_TARGET == HWY_SCALAR
  scalarKernels().maxPool2Plane(in, inStride, out, outStride, outH, outW);
#else
  // A 32-bit lane holds two neighbouring columns, the even one in its low half. Up to 8 outputs a
  // vector: the first phase's pooled rows are 16 and 8 wide.
  const hn::CappedTag<int32_t, 8> di;
  const hn::Rebind<uint16_t, decltype(di)> du;
  const int N = int(hn::Lanes(di));
  const auto low = hn::Set(di, 0xffff);
  const auto pairs = [&](const uint16_t* p) { return hn::LoadU(di, reinterpret_cast<const int32_t*>(p)); };
  const hn::RebindToUnsigned<decltype(di)> du32;
  const auto pooled = [&](hn::Vec<decltype(di)> w) {
    return LargerHalf(di, hn::And(w, low), hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du32, w))));
  };
  for (int y = 0; y < outH; ++y) {
    const uint16_t* r0 = in + size_t(2 * y) * inStride;
    const uint16_t* r1 = r0 + inStride;
    uint16_t* o = out + size_t(y) * outStride;
    int x = 0;
    for (; x + N <= outW; x += N)
      hn::StoreU(hn::DemoteTo(du, LargerHalf(di, pooled(pairs(r0 + 2 * x)), pooled(pairs(r1 + 2 * x)))), du, o + x);
    // a part-filled last vector: the reference's loop on the columns left
    if (x < outW) scalarKernels().maxPool2Plane(r0 + 2 * x, inStride, o + x, outStride, 1, outW - x);
  }
#endif
}

void Upsample2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int inH, int inW) {
#if HWY_TARGET == HWY_SCALAR
  scalarKernels().upsample2Plane(in, inStride, out, outStride, inH, inW);
#else
  // Whole 128-bit vectors: interleaving a vector with itself doubles each half in place.
  const hn::FixedTag<uint16_t, 8> d;
  const int N = int(hn::Lanes(d));
  for (int y = 0; y < inH; ++y) {
    const uint16_t* from = in + size_t(y) * inStride;
    uint16_t* top = out + size_t(2 * y) * outStride;
    uint16_t* bottom = top + outStride;
    int x = 0;
    for (; x + N <= inW; x += N) {
      const auto v = hn::LoadU(d, from + x);
      const auto lo = hn::InterleaveLower(d, v, v), hi = hn::InterleaveUpper(d, v, v);
      hn::StoreU(lo, d, top + 2 * x);
      hn::StoreU(hi, d, top + 2 * x + N);
      hn::StoreU(lo, d, bottom + 2 * x);
      hn::StoreU(hi, d, bottom + 2 * x + N);
    }
    if (x < inW) scalarKernels().upsample2Plane(from + x, inStride, top + 2 * x, outStride, 1, inW - x);
  }
#endif
}

const Kernels* KernelTable() {
  static const Kernels k{hwy::TargetName(HWY_TARGET), HWY_NATIVE_FMA != 0, &ConvBlockRows, &BasisGemm, &Occ512Rows,
                         &WarpRows, &MaskGridRows, &KeypointHeatRows, &MaxPool2Plane, &Upsample2Plane};
  return &k;
}

}  // namespace zu::conv::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::conv {

HWY_EXPORT(ConvBlockRows);
HWY_EXPORT(BasisGemm);
HWY_EXPORT(Occ512Rows);
HWY_EXPORT(WarpRows);
HWY_EXPORT(MaskGridRows);
HWY_EXPORT(KeypointHeatRows);
HWY_EXPORT(MaxPool2Plane);
HWY_EXPORT(Upsample2Plane);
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


namespace {
// Every block of 16 channels, one after another from the first block's channel.
bool blocksOf16(const PackedBlock* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (blocks[i].size != 16 || blocks[i].co != blocks[0].co + 16 * int(i) || blocks[i].cin != blocks[0].cin ||
        blocks[i].cinPad != blocks[0].cinPad)
      return false;
  return count > 0;
}
}  // namespace

bool floatLanesRun(const PackedBlock* blocks, size_t count, int kernel) {
  if (floatLaneConv() == nullptr || kernel != 3) return false;
  if (arithmetic() == Arithmetic::Half && halfArithmeticConv() != nullptr) return false;
  return !bf16Runs(blocks, count) && blocksOf16(blocks, count);
}

bool pairLanesRun(const PackedBlock* blocks, size_t count, int kernel) {
  // the kernel also needs what the float road's has (AVX512DQ beside the bfloat16 extension)
  return kernel == 3 && floatLaneConv() != nullptr && bf16Runs(blocks, count) && blocksOf16(blocks, count);
}

void convLayerRows(const ConvRows& job, const PackedBlock* blocks, size_t count, int y0, int y1) {
  const bool lanes = floatLanesRun(blocks, count, job.kernel);
  if ((job.inPixels != nullptr || job.outPixels != nullptr) && !lanes) throw std::runtime_error(kPixelsNeedLanes);
  if ((job.inPairPixels != nullptr || job.outPairPixels != nullptr) && !pairLanesRun(blocks, count, job.kernel))
    throw std::runtime_error(kPixelsNeedLanes);
  if (bf16Runs(blocks, count)) return bf16DotConv()(job, blocks, count, y0, y1);
  if (job.inPairs != nullptr || job.outPairs != nullptr)
    throw std::runtime_error(kPairsNeedBf16);
  if (lanes) return floatLaneConv()(job, blocks, count, y0, y1);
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
  if (kernel == 3 && std::all_of(blocks, blocks + count, [](const PackedBlock& b) { return b.size == 16; }))
    reserveFloatLanes(memory, blocks[0].weighted(), width, rows);
  if (blocks[0].bf16Pairs == nullptr) return;
  growTo(memory.pairBand, pairBandWords(blocks[0].cinPad / 2, width, kernel, rows));
}

void reserveBasisGemm(KernelMemory& memory, int rows, int depth) {
  growTo(memory.gemmRows, size_t(rows) * depth);
  growTo(memory.gemmSums, 4 * kGemmBlockColumns);
}

void occ512Rows(const float* occ, int y0, int y1, uint16_t* occ512) {
  HWY_DYNAMIC_DISPATCH(Occ512Rows)(occ, y0, y1, occ512);
}

void warpRows(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped) {
  HWY_DYNAMIC_DISPATCH(WarpRows)(P, gridX, gridY, y0, y1, warped);
}

void maskGridRows(const uint16_t* mask, size_t plane, size_t stride, const float* dispX, const float* dispY,
                  const float* grid64, int y0, int y1, float* gridX, float* gridY) {
  HWY_DYNAMIC_DISPATCH(MaskGridRows)(mask, plane, stride, dispX, dispY, grid64, y0, y1, gridX, gridY);
}

void keypointHeatRows(const float* grid32, const float* ks, const float* kd, int keypoints, int y0, int y1,
                      uint16_t* out, size_t plane, size_t stride) {
  HWY_DYNAMIC_DISPATCH(KeypointHeatRows)(grid32, ks, kd, keypoints, y0, y1, out, plane, stride);
}

void maxPool2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int outH, int outW) {
  HWY_DYNAMIC_DISPATCH(MaxPool2Plane)(in, inStride, out, outStride, outH, outW);
}

void upsample2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int inH, int inW) {
  HWY_DYNAMIC_DISPATCH(Upsample2Plane)(in, inStride, out, outStride, inH, inW);
}

const Kernels& dispatchedKernels() { return *HWY_DYNAMIC_DISPATCH(KernelTable)(); }

}  // namespace zu::conv
#endif  // HWY_ONCE
