// Pieces the x86-64 kernels with output channels in the lanes share (the float road's and the
// bfloat16 road's): the cut of a row into chunks, the sums of a chunk, an input value broadcast for
// every tap, and the 16 x 16 transpose that turns a row of finished pixels into rows of channels. Only for translation units
// that test for GCC 12 or later on x86-64 before including it.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <type_traits>

#include "render/conv/zu_conv_kernels.h"

#define ZU_LANES_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))

namespace zu::conv::lanes {

constexpr int kLanes = 16;
constexpr int kTaps = 9;  // the kernel is 3 x 3
// The most sums a chunk keeps in registers: two of the 32 hold the tap's weights, one or two the
// broadcast input.
constexpr int kSums = 28;

// *x in every lane, loaded for each tap: written as a plain broadcast, the compiler keeps the
// values that neighbouring taps share in registers across taps, and the sums no longer fit theirs.
ZU_LANES_TARGET inline __m512 broadcastOf(const float* x) {
  __m512 v;
  asm volatile("vbroadcastss %[x], %[v]" : [v] "=v"(v) : [x] "m"(*x));
  return v;
}

// Pixel i of a row of pixels (PS values each) in every lane, read from the pointer of those four
// pixels apart that lies at most three pixels before it: the offset then fits the instruction's
// one-byte displacement.
template <int PS>
ZU_LANES_TARGET inline __m512 broadcastNear(const float* const* quarters, int i) {
  __m512 v;
  asm volatile("vbroadcastss %c[off](%[p]), %[v]"
               : [v] "=v"(v)
               : [p] "r"(quarters[i / 4]), [off] "i"((i % 4) * PS * sizeof(float)));
  return v;
}

// The input pixels a chunk of P pixels reads along one input row for its taps: pixel i (of P + 2)
// broadcast. PS values make a pixel; for PS above 1, from pointers four pixels apart, so each
// offset fits the instruction's one-byte displacement.
template <int P, int PS>
struct TapRow {
  static constexpr int kQuarters = PS == 1 ? 1 : (P + 2 + 3) / 4;
  const float* quarters[kQuarters];
  ZU_LANES_TARGET explicit TapRow(const float* row) {
#pragma GCC unroll 8
    for (int q = 0; q < kQuarters; ++q) quarters[q] = row + q * 4 * PS;
  }
  ZU_LANES_TARGET __m512 operator[](int i) const {
    if constexpr (PS == 1)
      return broadcastOf(quarters[0] + i);
    else
      return broadcastNear<PS>(quarters, i);
  }
};

// A chunk's NB x P sums, each block's starting at its 16 biases.
template <int NB, int P>
ZU_LANES_TARGET inline void startSums(__m512 (&acc)[NB][P], const float* const* bias) {
  static_assert(NB * P <= kSums, "the sums fit their registers");
#pragma GCC unroll 2
  for (int b = 0; b < NB; ++b) {
    const __m512 start = _mm512_loadu_ps(bias[b]);
#pragma GCC unroll 28
    for (int p = 0; p < P; ++p) acc[b][p] = start;
  }
}

// The layer's ReLU, where it has one, on a chunk's sums.
template <int NB, int P>
ZU_LANES_TARGET inline void reluSums(__m512 (&acc)[NB][P], bool relu) {
  if (!relu) return;
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 2
  for (int b = 0; b < NB; ++b)
#pragma GCC unroll 28
    for (int p = 0; p < P; ++p) acc[b][p] = _mm512_max_ps(acc[b][p], zero);
}

// A row of `width` pixels cut into the fewest chunks of at most Widest pixels, of sizes that differ
// by at most one: chunk(x, std::integral_constant<int, P>{}) for each, in order along the row.
template <int Widest, class Chunk>
inline void forEachChunk(int width, const Chunk& chunk) {
  const int chunks = (width + Widest - 1) / Widest;
  for (int n = 0, x = 0; n < chunks; ++n) {
    const int pixels = width / chunks + (n < width % chunks ? 1 : 0);
    withChunkWidth<Widest>(pixels, [&](auto p) { chunk(x, p); });
    x += pixels;
  }
}

// The 16 x 16 transpose of r[0..15]: r[c] lane p becomes r[p] lane c.
ZU_LANES_TARGET inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 4] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
    r[i + 12] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0xDD);
  }
}

}  // namespace zu::conv::lanes
