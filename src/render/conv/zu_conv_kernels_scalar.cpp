// Scalar reference of the convolution backend's kernels: the sums every vector target gives.
#include <cmath>
#include <vector>

#include "base/zu_half.h"
#include "render/conv/zu_conv_kernels.h"

namespace zu::conv {
namespace {

void convBlockRowsScalar(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const int taps = j.kernel * j.kernel;
  const int off = 1 - j.kernel / 2;
  std::vector<float> w(size_t(b.cinPad) * taps * b.size);
  for (size_t i = 0; i < w.size(); ++i) w[i] = half::toFloat(b.weights[i]);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < j.width; ++x)
      for (int c = 0; c < b.size; ++c) {
        float acc = b.bias[c];
        for (int ci = 0; ci < b.weighted(); ++ci)
          for (int ky = 0; ky < j.kernel; ++ky)
            for (int kx = 0; kx < j.kernel; ++kx) {
              const uint16_t v = j.in[ci * j.inGeo.plane + size_t(y + ky + off) * j.inGeo.stride + size_t(x + kx + off)];
              acc = std::fma(w[(size_t(ci) * taps + ky * j.kernel + kx) * b.size + c], half::toFloat(v), acc);
            }
        if (j.relu && acc < 0.0f) acc = 0.0f;
        j.out[size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + size_t(x + 1)] = half::fromFloat(acc);
      }
}

void basisGemmScalar(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
                     uint16_t* out) {
  for (int r = 0; r < rows; ++r)
    for (size_t c = c0; c < c1; ++c) {
      float acc = 0.0f;
      for (int k = 0; k < depth; ++k)
        acc = std::fma(half::toFloat(a[size_t(r) * depth + k]), half::toFloat(basis[size_t(k) * cols + c]), acc);
      out[size_t(r) * cols + c] = half::fromFloat(acc);
    }
}

}  // namespace

void bf16ReferenceRows(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const int taps = j.kernel * j.kernel;
  const int off = 1 - j.kernel / 2;
  auto input = [&](int ci, int y, int x) {
    const uint16_t v = j.in[ci * j.inGeo.plane + size_t(y + off) * j.inGeo.stride + size_t(x + off)];
    return bf16ToFloat(bf16Bits(half::toFloat(v)));
  };
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < j.width; ++x)
      for (int c = 0; c < b.size; ++c) {
        float acc = b.bias[c];
        for (int p = 0; p < b.cinPad / 2; ++p)
          for (int ky = 0; ky < j.kernel; ++ky)
            for (int kx = 0; kx < j.kernel; ++kx) {
              const uint32_t pair = b.bf16Pairs[(size_t(p) * taps + ky * j.kernel + kx) * b.size + c];
              acc += bf16ToFloat(uint16_t(pair >> 16)) * input(2 * p + 1, y + ky, x + kx);
              acc += bf16ToFloat(uint16_t(pair)) * input(2 * p, y + ky, x + kx);
            }
        if (j.relu && acc < 0.0f) acc = 0.0f;
        j.out[size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + size_t(x + 1)] = half::fromFloat(acc);
      }
}

const Kernels& scalarKernels() {
  static const Kernels k{"scalar", true, &convBlockRowsScalar, &basisGemmScalar};
  return k;
}

}  // namespace zu::conv
