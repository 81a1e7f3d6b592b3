// Per-target view of the vector kernels: which targets were compiled and the variant that
// dynamic dispatch picks right now. Lets tests check every compiled target against the scalar
// reference and lets benchmarks compare a target with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zu::simd {

struct Kernels {
  const char* target;  // Highway's name of the target this variant was compiled for
  void (*f32ToF16)(const float* src, uint16_t* dst, size_t n);
  void (*f16ToF32)(const uint16_t* src, float* dst, size_t n);
  void (*rgb8ToPlanarF16)(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n);
  void (*roundF16Mul)(const float* a, const float* b, float* out, size_t n);
  float (*retrieveTermPooled)(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
  float (*retrieveTermExactRange)(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t lo,
                                  size_t hi);
  void (*conv3x3Range)(const float* in, int batch, int cin, int h, int w, const float* weight,
                       const float* bias, int cout, float* out, int begin, int end);
};

// Bit mask (Highway's HWY_* target bits) of the targets the kernels were compiled for.
int64_t compiledTargets();

// The variant the dispatchers use at this moment (follows hwy::SetSupportedTargetsForTest).
const Kernels& dispatchedKernels();

// The scalar reference kernels in the same form.
const Kernels& scalarKernels();

// Makes a kernel family known to dispatchReport(): `target` returns the name of the target its
// dispatcher picks under the current selection (a kernel file defines one static registration).
struct FamilyRegistration {
  FamilyRegistration(const char* family, const char* (*target)());
};

}  // namespace zu::simd
