// Scalar reference kernels.
#include "base/zu_simd_scalar.h"

namespace zu::simd::scalar {

void f32ToF16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = half::fromFloat(src[i]);
}

void f16ToF32(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = half::toFloat(src[i]);
}

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // With planeStride = 4, the green byte of pixel 1 is rgb[4] and lands in dst[5].
    for (size_t c = 0; c < 3; ++c) dst[c * planeStride + i] = unitByteToHalf(rgb[3 * i + c]);
  }
}

void roundF16Mul(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b[i] * half::round(a[i]);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + pooledTerm(a, b, w, n, i);
  return sum;
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                             size_t hi) {
  float sum = 0.0f;
  // Starts from 0 and adds in index order, which fixes the rounding that the vector kernels have
  // to reproduce. If lo >= hi the result is 0.
  for (size_t i = lo; i < hi; ++i) sum = sum + exactTerm(a, b, w, n, i);
  return sum;
}

void conv3x3Range(const float* in, int, int cin, int h, int w, const float* weight, const float* bias, int cout,
                  float* out, int begin, int end) {
  // The cast comes before the multiplication so that large planes do not overflow int.
  const size_t plane = static_cast<size_t>(h) * w;
  for (int p = begin; p < end; ++p) {
    // Output planes are numbered batch first: with cout = 4, plane 5 is batch item 1, output
    // channel 1. Each plane depends only on the inputs, so disjoint [begin, end) ranges can be
    // computed separately.
    const int b = p / cout, o = p % cout;
    const float* inB = in + static_cast<size_t>(b) * cin * plane;
    // Each output channel owns cin kernels of 9 weights.
    const float* weightO = weight + static_cast<size_t>(o) * cin * 9;
    float* dst = out + static_cast<size_t>(p) * plane;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) dst[static_cast<size_t>(y) * w + x] = convPixel(inB, cin, h, w, weightO, bias[o], y, x);
    }
  }
}

}  // namespace zu::simd::scalar
