// Vector kernels chosen at run time for the best target the processor supports, and the
// scalar half-precision helpers they are tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zu {

// Exact binary16 -> float, element by element.
void halfToFloat(const uint16_t* src, float* dst, size_t n);

// binary16 bits of x, round to nearest even; the same answer as the dispatched kernel, NaN included.
uint16_t f32ToF16(float x);

}  // namespace zu

namespace zu::simd {

// dst[i] = binary16 bits of src[i], round to nearest even; NaN stays a quiet NaN.
void f32ToF16(const float* src, uint16_t* dst, size_t n);
// dst[i] = exact float value of half src[i].
void f16ToF32(const uint16_t* src, float* dst, size_t n);
// dst[c*planeStride + i] = half(rgb[3i + c] / 255.0f) for c = 0, 1, 2.
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n);
// out[i] = b[i] * float(half(a[i])).
void roundF16Mul(const float* a, const float* b, float* out, size_t n);

// a, b: three planes of n halves each. d_i = sum_c |half(a_c[i] - b_c[i])|.
// Sum_i half(half(d_i / 3) * half w_i), outer sum in float in index order.
float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
// Sum_{i=lo}^{hi-1} w_i * half(d_i / 3), products and sum in float, in index order.
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                             size_t hi);
float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);

// Output planes p in [begin, end) of a 3x3, stride-1, zero-padded ("same") convolution over a
// batch: p = b*cout + o, out[p](y, x) = bias[o] + sum_{ci,ky,kx} weight[o][ci][ky][kx] *
// in_b[ci](y+ky-1, x+kx-1). in holds batch x cin planes of h x w floats; out batch x cout planes.
void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weight, const float* bias,
                  int cout, float* out, int begin, int end);

// Highway's name of the best target this processor supports.
const char* target();
// One line per kernel family linked in, "simd <family> <target>", naming the target that family's
// dispatcher really runs on (a family may stand aside on a target: it then says so).
std::string dispatchReport();

}  // namespace zu::simd
