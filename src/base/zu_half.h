// Scalar binary16 <-> binary32 conversion, element by element. The vector kernels use these
// for their tail elements and are tested against them.
#pragma once

#include <cstdint>
#include <cstring>

namespace zu::half {

inline uint32_t floatBits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline float bitsFloat(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// binary16 bits of the float with bits u, round to nearest even. A NaN stays a NaN: quiet,
// carrying the top mantissa bits.
inline uint16_t fromFloatBits(uint32_t u) {
  const uint32_t sign = (u >> 16) & 0x8000u;
  const uint32_t biasedExp = (u >> 23) & 0xFFu;
  const uint32_t mantissa = u & 0x7FFFFFu;
  if (biasedExp == 0xFFu) {
    if (mantissa != 0) return static_cast<uint16_t>(sign | 0x7C00u | 0x200u | (mantissa >> 13));
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  const int e = static_cast<int>(biasedExp) - 112;
  if (e > 30) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e >= 1) {
    uint32_t h = (mantissa >> 13) | (static_cast<uint32_t>(e) << 10);
    const uint32_t dropped = mantissa & 0x1FFFu;
    if (dropped > 0x1000u || (dropped == 0x1000u && (mantissa & 0x2000u))) ++h;  // may carry up to infinity
    return static_cast<uint16_t>(sign | h);
  }
  if (e >= -10) {
    const uint32_t full = mantissa | 0x800000u;
    const uint32_t shift = 126u - biasedExp;  // 14 .. 24
    uint32_t h = full >> shift;
    const uint32_t dropped = full & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    if (dropped > halfway || (dropped == halfway && (h & 1u))) ++h;  // may become the smallest normal
    return static_cast<uint16_t>(sign | h);
  }
  return static_cast<uint16_t>(sign);
}

inline uint16_t fromFloat(float x) { return fromFloatBits(floatBits(x)); }

// Exact float value of half h: subnormals are normalised, exponent 31 keeps its mantissa.
inline float toFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  if (exp == 0) {
    if (mantissa == 0) return bitsFloat(sign);
    uint32_t biased = 113;
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      --biased;
    }
    return bitsFloat(sign | (biased << 23) | ((mantissa & 0x3FFu) << 13));
  }
  if (exp == 31) return bitsFloat(sign | 0x7F800000u | (mantissa << 13));
  return bitsFloat(sign | ((exp + 112u) << 23) | (mantissa << 13));
}

// x rounded to binary16 and back.
inline float round(float x) { return toFloat(fromFloat(x)); }

}  // namespace zu::half
