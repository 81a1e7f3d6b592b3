// The convolution kernel in half-precision arithmetic for x86-64 processors with AVX512-FP16:
// halves in, 32 lanes of half fused multiply-adds per vector (sums kept in halves, in the
// reference's order of bias, input channel, kernel row, kernel column), halves out. Highway has
// no half arithmetic, so this one kernel is written with the compiler's intrinsics and entered
// only when the processor reports the extension (see convBlockRows).
#include "render/conv/zu_conv_kernels.h"

// GCC 12 or later only: clang (14) declares the half vector types only when the whole file is
// built for AVX512-FP16, not under a target attribute, so a clang build goes without this kernel.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#include <immintrin.h>

#include "base/zu_half.h"

#define ZU_FP16_TARGET __attribute__((target("avx512fp16,avx512bw,avx512vl,avx512f")))

namespace zu::conv {
namespace {

ZU_FP16_TARGET inline __m512h broadcastHalf(uint16_t bits) { return _mm512_castsi512_ph(_mm512_set1_epi16(short(bits))); }

template <int CB>
ZU_FP16_TARGET void convBlockFp16(const ConvRows& j, const PackedBlock& b, int c0, int y0, int y1) {
  const int k = j.kernel, taps = k * k, off = 1 - k / 2;
  const __m512h zero = _mm512_setzero_ph();
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < j.width; x += 32) {
      __m512h a0 = broadcastHalf(half::fromFloat(b.bias[c0])), a1 = broadcastHalf(half::fromFloat(b.bias[c0 + 1]));
      __m512h a2 = broadcastHalf(half::fromFloat(b.bias[c0 + (CB > 2 ? 2 : 0)]));
      __m512h a3 = broadcastHalf(half::fromFloat(b.bias[c0 + (CB > 3 ? 3 : 0)]));
      for (int ci = 0; ci < b.cinPad; ++ci) {
        const uint16_t* plane = j.in + ci * j.inGeo.plane + size_t(x + off);
        for (int ky = 0; ky < k; ++ky) {
          const uint16_t* row = plane + size_t(y + ky + off) * j.inGeo.stride;
          for (int kx = 0; kx < k; ++kx) {
            const uint16_t* wt = b.weights + (size_t(ci) * taps + ky * k + kx) * size_t(b.size) + c0;
            const __m512h s = _mm512_loadu_ph(row + kx);
            a0 = _mm512_fmadd_ph(broadcastHalf(wt[0]), s, a0);
            a1 = _mm512_fmadd_ph(broadcastHalf(wt[1]), s, a1);
            if (CB > 2) a2 = _mm512_fmadd_ph(broadcastHalf(wt[2 % CB]), s, a2);
            if (CB > 3) a3 = _mm512_fmadd_ph(broadcastHalf(wt[3 % CB]), s, a3);
          }
        }
      }
      if (j.relu) {
        a0 = _mm512_max_ph(a0, zero), a1 = _mm512_max_ph(a1, zero);
        a2 = _mm512_max_ph(a2, zero), a3 = _mm512_max_ph(a3, zero);
      }
      const int valid = j.width - x < 32 ? j.width - x : 32;
      const __mmask32 mask = valid == 32 ? ~__mmask32(0) : ((__mmask32(1) << valid) - 1);
      const __m512h acc[4] = {a0, a1, a2, a3};
      for (int c = 0; c < CB; ++c)
        _mm512_mask_storeu_epi16(j.out + size_t(b.co + c0 + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + x + 1,
                                 mask, _mm512_castph_si512(acc[c]));
    }
}

ZU_FP16_TARGET void convBlockRowsFp16(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  // Passes of up to four channels; blocks of 8 and 16 take several.
  forEachPass<4>(b.size, [&](int c0, auto width) { convBlockFp16<decltype(width)::value>(j, b, c0, y0, y1); });
}

}  // namespace

HalfConvKernel halfArithmeticConv() {
  static const bool has = __builtin_cpu_supports("avx512fp16");
  return has ? &convBlockRowsFp16 : nullptr;
}

}  // namespace zu::conv

#elif !defined(__aarch64__)

namespace zu::conv {
HalfConvKernel halfArithmeticConv() { return nullptr; }
}  // namespace zu::conv

#endif
