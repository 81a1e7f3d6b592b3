// Vector loops of the speech window normalisation and batch half rounding, compiled per SIMD
// target and chosen at run time. Element-wise double arithmetic in a fixed lane structure gives
// the same bits at every vector width; scalarLanes() returns the reference forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zu::a2x {

struct LaneKernels {
  const char* target;
  // Sum of (x[i] - m)^2 in double: element i adds to lane i % 32 over the whole blocks of 32,
  // the lanes are folded pairwise (lane k += lane k + w for w = 16, 8, 4, 2, 1), then the
  // remainder's own left-to-right sum is added to lane 0.
  double (*laneSquaredDeviations)(const float* x, size_t n, double m);
  // dst[i] = float((src[i] - m) * s) in double; dst may be src.
  void (*scaleDeviations)(const float* src, float* dst, size_t n, double m, double s);
  // Halves below the smallest normal become signed zero, NaNs signed infinity.
  void (*flushHalves)(uint16_t* h, size_t n);
};

// The variant dynamic dispatch picks under the current target selection.
const LaneKernels& dispatchedLanes();
// The scalar reference in the same form.
const LaneKernels& scalarLanes();

}  // namespace zu::a2x
