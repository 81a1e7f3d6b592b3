// Number conversions shared by the teeth readers.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace zu::tessera {

// Truncates a JSON number toward zero into int32; NaN reads as 0 and values beyond the range
// saturate, so hostile files cannot reach an undefined conversion.
inline int32_t truncToI32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// Round half to even (the default floating-point rounding mode).
inline double roundHalfEven(double v) { return std::nearbyint(v); }

// b / 255.0f for every byte b, looked up instead of divided.
inline const float* byteUnitTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return table.data();
}

// 0 for v <= 0 (and NaN), else round-half-even(min(v, 1) * 255).
inline uint8_t unitToByte(float v) {
  if (!(v > 0.0f)) return 0;
  const float x = (v < 1.0f ? v : 1.0f) * 255.0f;
  return static_cast<uint8_t>(std::nearbyint(x));
}

}  // namespace zu::tessera
