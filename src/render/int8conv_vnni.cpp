/*
 * Runs a float convolution in 8-bit integers: the input is quantised to bytes around a zero point,
 * multiplied with packed signed weights and scaled back to float. int8PackWeights must run first,
 * with the same channels, kernel and groups as the shape given to int8ConvForward. The forward
 * pass measures the range of the whole input, quantises it, then gathers one patch per output
 * position and group. int8DotGroup multiplies that patch using AVX-512 VNNI or plain C++, with the
 * same integer result.
 */
#include "render/int8conv_vnni.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "compose/zu_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zu {

// The division drops a last partial stride: H 8, padding 1 and 1, kernel 3, stride 2 give 7 / 2 +
// 1 = 4. The padded input must be at least as long as the dilated kernel.
int Int8ConvShape::outH() const { return (H + padTop + padBottom - dilH * (kh - 1) - 1) / strideH + 1; }
int Int8ConvShape::outW() const { return (W + padLeft + padRight - dilW * (kw - 1) - 1) / strideW + 1; }

Int8InputQuant int8QuantParams(float xMin, float xMax) {
  // Widening the range to include 0 makes 0.0 land exactly on the zero point. For -1 to 3 the
  // scale is 4 / 255 and the zero point is 63.75 rounded to 64.
  const float lo = std::min(0.0f, xMin);
  const float hi = std::max(0.0f, xMax);
  Int8InputQuant q;
  q.scale = (hi - lo) / 255.0f;
  float zp;
  if (q.scale > 0.0f) {
    zp = std::nearbyint(-lo / q.scale);
  } else {
    // An all-zero input has an empty range; scale 1 avoids a division by zero when quantising.
    q.scale = 1.0f;
    zp = std::nearbyint(-lo);
  }
  q.zero = uint8_t(std::min(255.0f, std::max(0.0f, zp)));
  return q;
}

void int8PackWeights(const int8_t* w, int M, int Cg, int kh, int kw, int group, Int8PackedWeights& out) {
  out.K = Cg * kh * kw;
  // Four taps fill one 32-bit lane and sixteen channels one 512-bit register, so 27 taps pad to 28
  // and 20 channels to 32. Padding weights stay zero and add nothing.
  out.Kp = (out.K + 3) / 4 * 4;
  out.group = group;
  out.Mg = M / group;
  out.Mp = (out.Mg + 15) / 16 * 16;
  const size_t perGroup = size_t(out.Kp) * out.Mp;
  out.data.assign(perGroup * group, 0);
  out.wsum.assign(size_t(M), 0);
  for (int g = 0; g < group; ++g) {
    int8_t* dst = out.data.data() + perGroup * g;
    for (int m = 0; m < out.Mg; ++m) {
      const int mg = g * out.Mg + m;
      const int8_t* src = w + size_t(mg) * out.K;
      int32_t sum = 0;
      for (int k = 0; k < out.K; ++k) {
        // The order is tap quad, channel, tap within quad: with Mp 32, tap 5 of channel 2 goes to
        // (1 * 32 + 2) * 4 + 1 = 137.
        dst[(size_t(k / 4) * out.Mp + m) * 4 + (k % 4)] = src[k];
        sum += src[k];
      }
      out.wsum[size_t(mg)] = sum;
    }
  }
}

namespace {

// Round to nearest, ties to even, for |v| < 2^22 (the quantiser's range is within +-256).
inline float roundHalfEven(float v) {
  // Near this value floats are 1 apart, so the addition itself rounds: 2.5 gives 2 and 3.5 gives
  // 4. It relies on the default rounding mode and on the compiler not simplifying the expression
  // to v.
  const float magic = 12582912.0f;  // 1.5 * 2^23
  return (v + magic) - magic;
}

void dotScalar(const uint8_t* patch, const int8_t* packed, int kq, int mp, int32_t* acc) {
  std::fill(acc, acc + mp, 0);
  for (int q = 0; q < kq; ++q) {
    const uint8_t* a = patch + 4 * q;
    const int8_t* b = packed + size_t(q) * mp * 4;
    for (int m = 0; m < mp; ++m) {
      const int8_t* bm = b + 4 * m;
      acc[m] += int32_t(a[0]) * bm[0] + int32_t(a[1]) * bm[1] + int32_t(a[2]) * bm[2] + int32_t(a[3]) * bm[3];
    }
  }
}

#if defined(__x86_64__)
// Call this only when int8HasVnni is true, as other CPUs fault on these instructions. mp must be a
// multiple of 16 because each store writes 16 sums: mp 80 takes one 64-wide step and one 16-wide
// step.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dotVnni(const uint8_t* patch, const int8_t* packed,
                                                                      int kq, int mp, int32_t* acc) {
  int m0 = 0;
  const size_t rowBytes = size_t(mp) * 4;
  for (; m0 + 64 <= mp; m0 += 64) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    const int8_t* b = packed + size_t(m0) * 4;
    for (int q = 0; q < kq; ++q, b += rowBytes) {
      int32_t four;
      __builtin_memcpy(&four, patch + 4 * q, 4);
      const __m512i x = _mm512_set1_epi32(four);
      a0 = _mm512_dpbusd_epi32(a0, x, _mm512_loadu_si512(b));
      a1 = _mm512_dpbusd_epi32(a1, x, _mm512_loadu_si512(b + 64));
      a2 = _mm512_dpbusd_epi32(a2, x, _mm512_loadu_si512(b + 128));
      a3 = _mm512_dpbusd_epi32(a3, x, _mm512_loadu_si512(b + 192));
    }
    _mm512_storeu_si512(acc + m0, a0);
    _mm512_storeu_si512(acc + m0 + 16, a1);
    _mm512_storeu_si512(acc + m0 + 32, a2);
    _mm512_storeu_si512(acc + m0 + 48, a3);
  }
  for (; m0 < mp; m0 += 16) {
    __m512i a0 = _mm512_setzero_si512();
    const int8_t* b = packed + size_t(m0) * 4;
    for (int q = 0; q < kq; ++q, b += rowBytes) {
      int32_t four;
      __builtin_memcpy(&four, patch + 4 * q, 4);
      a0 = _mm512_dpbusd_epi32(a0, _mm512_set1_epi32(four), _mm512_loadu_si512(b));
    }
    _mm512_storeu_si512(acc + m0, a0);
  }
}
#endif

}  // namespace

bool int8HasVnni() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return has;
#else
  return false;
#endif
}

const char* int8ConvBody() { return int8HasVnni() ? "avx512vnni" : "scalar"; }

void int8DotGroup(const uint8_t* patch, const int8_t* packed, int kq, int mp, int32_t* acc, bool vectorised) {
#if defined(__x86_64__)
  if (vectorised && int8HasVnni()) {
    dotVnni(patch, packed, kq, mp, acc);
    return;
  }
#endif
  (void)vectorised;
  dotScalar(patch, packed, kq, mp, acc);
}

void int8ConvForward(const float* x, const Int8ConvShape& s, const Int8PackedWeights& w, const float* wscale,
                     const float* bias, float* y) {
  const size_t total = size_t(s.N) * s.C * s.H * s.W;

  // Range over the whole input, one partial per chunk.
  float xMin = 0.0f, xMax = 0.0f;
  std::mutex merge;
  pool::parallelRange(total, 4096, [&](size_t b, size_t e) {
    float lo = 0.0f, hi = 0.0f;
    for (size_t i = b; i < e; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
    std::lock_guard<std::mutex> lock(merge);
    xMin = std::min(xMin, lo);
    xMax = std::max(xMax, hi);
  });
  const Int8InputQuant qp = int8QuantParams(xMin, xMax);

  thread_local std::vector<uint8_t> quantised;
  quantised.assign(total, qp.zero);
  // Inside the lambda, another thread would see its own thread_local vector, not this filled one,
  // so the chunks must use this pointer taken on the calling thread.
  uint8_t* q = quantised.data();
  pool::parallelRange(total, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float v = roundHalfEven(x[i] / qp.scale) + float(qp.zero);
      q[i] = uint8_t(std::min(255.0f, std::max(0.0f, v)));
    }
  });

  const int OH = s.outH(), OW = s.outW();
  const int Cg = s.C / s.group;
  const size_t positions = size_t(s.N) * OH * OW;
  const size_t plane = size_t(OH) * OW;
  const size_t groupStride = size_t(w.Kp) * w.Mp;
  const bool vectorised = int8HasVnni();
  // Output rows / columns whose every tap lies inside the input.
  auto interiorRow = [&](int oy) {
    // With stride and dilation 1, H 8, kernel 3 and top padding 1, rows 1 to 6 qualify.
    const int top = oy * s.strideH - s.padTop;
    return top >= 0 && top + (s.kh - 1) * s.dilH < s.H;
  };
  auto interiorCol = [&](int ox) {
    const int left = ox * s.strideW - s.padLeft;
    return left >= 0 && left + (s.kw - 1) * s.dilW < s.W;
  };
  pool::parallelRange(positions, 1, [&](size_t b, size_t e) {
    thread_local std::vector<uint8_t> patch;
    thread_local std::vector<int32_t> acc;
    patch.resize(size_t(w.Kp));
    acc.resize(size_t(w.Mp));
    for (size_t pos = b; pos < e; ++pos) {
      // Undoes pos = n * plane + oy * OW + ox: with OH 4 and OW 5, pos 33 is n 1, oy 2, ox 3. Each
      // position writes its own outputs, so chunks need no lock.
      const int n = int(pos / plane);
      const int oy = int((pos % plane) / OW);
      const int ox = int(pos % OW);
      const int iy0 = oy * s.strideH - s.padTop;
      const int ix0 = ox * s.strideW - s.padLeft;
      for (int g = 0; g < s.group; ++g) {
        // Taps in the padding read the zero point, which the full weight sum cancels exactly.
        uint8_t* pp = patch.data();
        const uint8_t* groupSrc = q + (size_t(n) * s.C + size_t(g) * Cg) * s.H * s.W;
        if (interiorRow(oy) && interiorCol(ox)) {
          // Taps are gathered by channel, row, then column, and must pair one to one with the
          // source weights in the order they were packed.
          for (int ci = 0; ci < Cg; ++ci) {
            const uint8_t* src = groupSrc + size_t(ci) * s.H * s.W + size_t(iy0) * s.W + ix0;
            for (int ky = 0; ky < s.kh; ++ky, src += size_t(s.dilH) * s.W)
              for (int kx = 0; kx < s.kw; ++kx) *pp++ = src[kx * s.dilW];
          }
        } else {
          for (int ci = 0; ci < Cg; ++ci) {
            const uint8_t* src = groupSrc + size_t(ci) * s.H * s.W;
            for (int ky = 0; ky < s.kh; ++ky) {
              const int iy = iy0 + ky * s.dilH;
              const bool rowIn = iy >= 0 && iy < s.H;
              for (int kx = 0; kx < s.kw; ++kx) {
                const int ix = ix0 + kx * s.dilW;
                *pp++ = (rowIn && ix >= 0 && ix < s.W) ? src[size_t(iy) * s.W + ix] : qp.zero;
              }
            }
          }
        }
        std::fill(pp, patch.data() + w.Kp, uint8_t(0));
        int32_t* a = acc.data();
        int8DotGroup(patch.data(), w.data.data() + groupStride * g, w.Kp / 4, w.Mp, a, vectorised);
        for (int m = 0; m < w.Mg; ++m) {
          const int mg = g * w.Mg + m;
          // Removes the zero point from all taps at once. With zero 64, bytes 64 and 128 and
          // weights 5 and 2, the dot is 576 and the weight sum 7, so 576 - 448 = 128, which equals
          // (128 - 64) * 2.
          const int32_t centred = a[m] - int32_t(qp.zero) * w.wsum[size_t(mg)];
          const float sc = qp.scale * wscale[mg];
          y[(size_t(n) * s.M + mg) * plane + size_t(oy) * OW + ox] = float(centred) * sc + bias[mg];
        }
      }
    }
  });
}

}  // namespace zu
