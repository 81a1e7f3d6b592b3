// Kernels of the native convolution backend: a fused "same" convolution + bias (+ ReLU) over
// half-precision planes for one block of 2 to 16 output channels, and the basis GEMM. Halves
// in memory, float arithmetic (one fused multiply-add per tap, in the order bias, input channel,
// kernel row, kernel column), halves out, rounded to nearest even.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zu::conv {

// Half planes with a one-pixel zero border: pixel (c, y, x) at c * plane + (y + 1) * stride + x + 1.
struct PlaneGeometry {
  size_t stride = 0;
  size_t plane = 0;
};

// One convolution over whole rows: input planes (cinPad of them, the padding ones zero), output
// planes, the width of both, the kernel size (1 or 3) and whether ReLU follows.
struct ConvRows {
  const uint16_t* in;
  PlaneGeometry inGeo;
  uint16_t* out;
  PlaneGeometry outGeo;
  int width;
  int kernel;
  bool relu;
};

// A block of `size` (16, 8, 4, 3 or 2) output channels starting at channel `co`: weights laid out as
// [cinPad][kernel * kernel][size] halves, and size float biases.
struct PackedBlock {
  const uint16_t* weights;
  const float* bias;
  int co;
  int size;
  int cinPad;
};

// The width of a kernel's next pass over a block with `left` channels still to do: the widest of
// 16, 8, 4, 3 and 2 that is at most `widest` and leaves no single channel behind.
inline int passWidth(int left, int widest) {
  for (int w : {16, 8, 4}) {
    if (w <= widest && left >= w) return w;
  }
  return left >= 3 ? 3 : 2;
}

// Output rows [y0, y1) of the block's channels: with half-precision arithmetic when the processor
// has it (halfArithmeticConv), else the dispatched float-arithmetic kernel.
void convBlockRows(const ConvRows& job, const PackedBlock& block, int y0, int y1);

// The half-arithmetic kernel of this processor (AVX512-FP16 on x86-64), or null when it has none.
// Its sums are kept in halves, so it differs from the float reference by a few half steps.
using HalfConvKernel = void (*)(const ConvRows& job, const PackedBlock& block, int y0, int y1);
HalfConvKernel halfArithmeticConv();
// Whether convBlockRows takes the half-arithmetic kernel when there is one (default: yes). Tests
// turn it off to compare the two arithmetics on the same processor.
void setHalfArithmeticEnabled(bool enabled);

// out[r][c] = half(sum_k a[r][k] * basis[k][c]) for rows r < rows (a multiple of 4), columns
// [c0, c1); a is rows x depth halves, basis depth x cols halves, out rows x cols halves.
void basisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out);

// The kernels of one compiled target, for tests that compare every target with the reference.
struct Kernels {
  const char* target;
  bool fusedMultiplyAdd;  // the target's multiply-add is fused (then it gives the reference's bits)
  void (*convBlockRows)(const ConvRows& job, const PackedBlock& block, int y0, int y1);
  void (*basisGemm)(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
                    uint16_t* out);
};
const Kernels& dispatchedKernels();
const Kernels& scalarKernels();

}  // namespace zu::conv
