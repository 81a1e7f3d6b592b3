// Scalar half-precision helpers of namespace zu.
#include "base/zu_half.h"

#include "base/zu_simd.h"

namespace zu {

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = half::toFloat(src[i]);
}

uint16_t f32ToF16(float x) { return half::fromFloat(x); }

}  // namespace zu
