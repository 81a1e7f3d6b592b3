// How close one float image is to another, for the tests and benchmarks that compare arithmetic
// roads.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace zu::testcommon {

// PSNR in dB of `got` against `ref`, both clamped to [0, 1] (infinite when they agree).
inline double clampedPsnr(const std::vector<float>& got, const std::vector<float>& ref) {
  double squares = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double a = std::clamp(ref[i], 0.0f, 1.0f), b = std::clamp(got[i], 0.0f, 1.0f);
    squares += (a - b) * (a - b);
  }
  const double mse = squares / double(ref.size());
  return mse > 0 ? 10.0 * std::log10(1.0 / mse) : INFINITY;
}

}  // namespace zu::testcommon
