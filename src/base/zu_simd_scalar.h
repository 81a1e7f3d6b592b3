// Scalar reference of every vector kernel in zu_simd.h: the definition each target must match
// bit for bit, and the path for the elements after the last full vector.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/zu_half.h"

namespace zu::simd::scalar {

void f32ToF16(const float* src, uint16_t* dst, size_t n);
void f16ToF32(const uint16_t* src, float* dst, size_t n);
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n);
void roundF16Mul(const float* a, const float* b, float* out, size_t n);
float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                             size_t hi);
void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weight, const float* bias,
                  int cout, float* out, int begin, int end);

// Per-element pieces shared with the vector kernels' tails.

// half(rgb / 255).
inline uint16_t unitByteToHalf(uint8_t v) { return half::fromFloat(static_cast<float>(v) / 255.0f); }

// half(half(d_i / 3)) where d_i = sum over the three planes of |half(a - b)|, added in plane order.
inline float retrieveMeanDiff(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  const auto term = [&](size_t c) {
    return std::fabs(half::round(half::toFloat(a[c * n + i]) - half::toFloat(b[c * n + i])));
  };
  float d = term(0);
  d = d + term(1);
  d = d + term(2);
  return half::round(d / 3.0f);
}

// Pooled retrieval term of pixel i: half(half(d_i / 3) * half w_i).
inline float pooledTerm(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n, size_t i) {
  return half::round(retrieveMeanDiff(a, b, n, i) * half::toFloat(w[i]));
}

// Exact retrieval term of pixel i: w_i * half(d_i / 3) in float.
inline float exactTerm(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t i) {
  return w[i] * retrieveMeanDiff(a, b, n, i);
}

// One output pixel of the 3x3 convolution: bias, then weight * input for ci, ky, kx in that
// order, inputs outside the plane taken as 0.
inline float convPixel(const float* inB, int cin, int h, int w, const float* weightO, float bias, int y, int x) {
  float acc = bias;
  for (int ci = 0; ci < cin; ++ci) {
    const float* plane = inB + static_cast<size_t>(ci) * h * w;
    const float* k = weightO + ci * 9;
    for (int ky = 0; ky < 3; ++ky) {
      const int sy = y + ky - 1;
      for (int kx = 0; kx < 3; ++kx) {
        const int sx = x + kx - 1;
        const float v = (sy >= 0 && sy < h && sx >= 0 && sx < w) ? plane[static_cast<size_t>(sy) * w + sx] : 0.0f;
        const float product = k[ky * 3 + kx] * v;
        acc = acc + product;
      }
    }
  }
  return acc;
}

}  // namespace zu::simd::scalar
