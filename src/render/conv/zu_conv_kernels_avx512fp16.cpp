// The convolution kernel in half-precision arithmetic for x86-64 processors with AVX512-FP16:
// halves in, 32 lanes of half fused multiply-adds per vector (sums kept in halves, in the
// reference's order of bias, input channel, kernel row, kernel column), halves out. Highway has
// no half arithmetic, so this one kernel is written with the compiler's intrinsics and entered
// only when the processor reports the extension (see convBlockRows).
//
// Like the float kernels it works in chunks of several output channels by several vectors along
// the row, all sums in registers: a pass of 5 to 8 channels holds its input vectors (up to 3) and
// broadcasts each weight once for them; a pass of up to 4 channels holds its weights and loads
// each input vector once for all of them (up to 8 vectors). Weights come as 32-bit words holding
// the half twice, so a broadcast is one load (a 16-bit broadcast would also take a shuffle, on a
// port the multiply-adds need).
#include "render/conv/zu_conv_kernels.h"

// GCC 12 or later only: clang (14) declares the half vector types only when the whole file is
// built for AVX512-FP16, not under a target attribute, so a clang build goes without this kernel.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#include <immintrin.h>

#include "base/zu_half.h"

#define ZU_FP16_TARGET __attribute__((target("avx512fp16,avx512bw,avx512vl,avx512f")))

namespace zu::conv {
namespace {

constexpr int kLanes = 32;      // halves per vector
constexpr int kRegisters = 32;  // vector registers

ZU_FP16_TARGET inline __m512h broadcastWord(const uint32_t* doubled) {
  return _mm512_castps_ph(_mm512_set1_ps(*reinterpret_cast<const float*>(doubled)));
}
ZU_FP16_TARGET inline __m512h broadcastHalf(uint16_t bits) { return _mm512_castsi512_ph(_mm512_set1_epi16(short(bits))); }
ZU_FP16_TARGET inline __m512h loadHalves(const uint16_t* p) { return _mm512_loadu_ph(p); }

// The most vectors a chunk of CB channels takes: a wide pass (more than 4 channels) keeps CB x XV
// sums, XV inputs and a weight; a narrow one CB x XV sums, CB weights and an input.
constexpr int widestChunk(int cb) {
  if (cb > 4) return 3;
  const int fit = (kRegisters - cb - 1) / cb;
  return fit < 8 ? fit : 8;
}

// One chunk: XV vectors from column x of each of the RY rows from y, for the CB channels whose
// weights start at w (word stride wStride per tap) and whose half biases are bias[0..CB).
template <int CB, int XV, int RY>
ZU_FP16_TARGET inline void chunk(const ConvRows& j, const uint32_t* w, int wStride, const uint16_t* bias, int inputs,
                                 uint16_t* out, int y, int x) {
  constexpr int kVectors = XV * RY;
  const int k = j.kernel, taps = k * k, off = 1 - k / 2;
  const size_t stride = j.inGeo.stride;
  __m512h acc[CB][kVectors];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) {
    const __m512h b = broadcastHalf(bias[c]);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) acc[c][v] = b;
  }
  for (int ci = 0; ci < inputs; ++ci) {
    const uint16_t* plane = j.in + ci * j.inGeo.plane + size_t(x + off);
    for (int ky = 0; ky < k; ++ky) {
      const uint16_t* row = plane + size_t(y + ky + off) * stride;
      for (int kx = 0; kx < k; ++kx) {
        const uint32_t* wt = w + (size_t(ci) * taps + ky * k + kx) * size_t(wStride);
        if constexpr (CB > 4) {
          __m512h s[kVectors];
#pragma GCC unroll 8
          for (int v = 0; v < kVectors; ++v) s[v] = loadHalves(row + (v / XV) * stride + kx + (v % XV) * kLanes);
#pragma GCC unroll 8
          for (int c = 0; c < CB; ++c) {
            const __m512h wc = broadcastWord(wt + c);
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) acc[c][v] = _mm512_fmadd_ph(wc, s[v], acc[c][v]);
          }
        } else {
          __m512h wc[CB];
#pragma GCC unroll 8
          for (int c = 0; c < CB; ++c) wc[c] = broadcastWord(wt + c);
#pragma GCC unroll 8
          for (int v = 0; v < kVectors; ++v) {
            const __m512h s = loadHalves(row + (v / XV) * stride + kx + (v % XV) * kLanes);
#pragma GCC unroll 8
            for (int c = 0; c < CB; ++c) acc[c][v] = _mm512_fmadd_ph(wc[c], s, acc[c][v]);
          }
        }
      }
    }
  }
  const __m512h zero = _mm512_setzero_ph();
  uint16_t* at = out + size_t(y + 1) * j.outGeo.stride + size_t(x + 1);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    const int valid = j.width - x - (v % XV) * kLanes;
    const __mmask32 mask = valid >= kLanes ? ~__mmask32(0) : (__mmask32(1) << valid) - 1;
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) {
      const __m512h sum = j.relu ? _mm512_max_ph(acc[c][v], zero) : acc[c][v];
      _mm512_mask_storeu_epi16(at + size_t(c) * j.outGeo.plane + (v / XV) * j.outGeo.stride + (v % XV) * kLanes, mask,
                               _mm512_castph_si512(sum));
    }
  }
}

// Rows [y0, y1) of the CB channels from channel c0 of the block: each row in chunks of the widest
// width, then the vectors left at the row's end (fewer than the widest) for as many rows at once
// as the registers hold, so a short remainder still feeds each weight to several vectors.
template <int CB>
ZU_FP16_TARGET void pass(const ConvRows& j, const PackedBlock& b, int c0, int y0, int y1) {
  constexpr int kWidest = widestChunk(CB);
  static_assert(CB * kWidest + (CB > 4 ? kWidest : CB) + 1 <= kRegisters, "the chunk fits the registers");
  uint16_t bias[CB];
  for (int c = 0; c < CB; ++c) bias[c] = half::fromFloat(b.bias[c0 + c]);
  const uint32_t* w = b.doubledHalves + c0;
  uint16_t* out = j.out + size_t(b.co + c0) * j.outGeo.plane;
  const int inputs = b.weighted();
  const int perRow = (j.width + kLanes - 1) / kLanes;
  const int whole = perRow / kWidest * kWidest;
  for (int y = y0; y < y1; ++y)
    for (int v = 0; v < whole; v += kWidest) chunk<CB, kWidest, 1>(j, w, b.size, bias, inputs, out, y, v * kLanes);
  if (whole == perRow) return;
  withChunkWidth<kWidest>(perRow - whole, [&](auto width) {
    constexpr int kLeft = decltype(width)::value;
    constexpr int kRows = kWidest / kLeft;
    int y = y0;
    for (; y + kRows <= y1; y += kRows) chunk<CB, kLeft, kRows>(j, w, b.size, bias, inputs, out, y, whole * kLanes);
    if (y < y1)
      withChunkWidth<kRows>(y1 - y, [&](auto rows) {
        chunk<CB, kLeft, decltype(rows)::value>(j, w, b.size, bias, inputs, out, y, whole * kLanes);
      });
  });
}

ZU_FP16_TARGET void convBlockRowsFp16(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  forEachPass<8>(b.size, [&](int c0, auto width) { pass<decltype(width)::value>(j, b, c0, y0, y1); });
}

}  // namespace

HalfConvKernel halfArithmeticConv() {
  static const bool has = __builtin_cpu_supports("avx512fp16");
  return has ? &convBlockRowsFp16 : nullptr;
}

bool halfKernelReadsDoubledWeights() { return halfArithmeticConv() != nullptr; }
int halfKernelLanes() { return halfArithmeticConv() != nullptr ? kLanes : 0; }

}  // namespace zu::conv

#elif !defined(__aarch64__)

namespace zu::conv {
HalfConvKernel halfArithmeticConv() { return nullptr; }
bool halfKernelReadsDoubledWeights() { return false; }
int halfKernelLanes() { return 0; }
}  // namespace zu::conv

#endif
