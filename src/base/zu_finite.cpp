/*
 * Scans floats in order and stops at the first NaN or infinity.
 */
#include "base/zu_finite.h"

#include <cmath>

namespace zu {

std::string nonFiniteKeypoint(const float* v, size_t n) {
  constexpr size_t kRow = 63;
  // Index 200 is reported as row 3, float 11, both counted from zero.
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k]))
      return "row " + std::to_string(k / kRow) + " (float " + std::to_string(k % kRow) + " of 63) is " +
             (std::isnan(v[k]) ? "nan" : v[k] > 0 ? "inf" : "-inf");
  return {};
}

}  // namespace zu
