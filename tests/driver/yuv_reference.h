// Plain reference formulas the conversions are checked against, written straight from their
// definitions (64-bit, floor division) rather than shared with the code under test.
#pragma once

#include <cstdint>

namespace zu_test {

inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int clamp255(int64_t v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)); }

// BT.601 limited range with 8 fractional bits: the canvas conversion.
inline void canvasRgb(int Y, int U, int V, uint8_t* rgb) {
  const int64_t t = 298 * (int64_t(Y) - 16) + 128;
  const int64_t u = U - 128, v = V - 128;
  rgb[0] = static_cast<uint8_t>(clamp255(floorDiv(t + 409 * v, 256)));
  rgb[1] = static_cast<uint8_t>(clamp255(floorDiv(t - 100 * u - 208 * v, 256)));
  rgb[2] = static_cast<uint8_t>(clamp255(floorDiv(t + 516 * u, 256)));
}

// BT.601 limited range with 16 fractional bits: the 4:4:4 prior conversion, 8-bit results.
inline void priorRgb(int Y, int U, int V, int* rgb) {
  const int64_t y = 76312 * (int64_t(Y) - 16);
  const int64_t u = U - 128, v = V - 128;
  rgb[0] = clamp255(floorDiv(y + 104600 * v + 32768, 65536));
  rgb[1] = clamp255(floorDiv(y - 25672 * u - 53280 * v + 32768, 65536));
  rgb[2] = clamp255(floorDiv(y + 132200 * u + 32768, 65536));
}

}  // namespace zu_test
