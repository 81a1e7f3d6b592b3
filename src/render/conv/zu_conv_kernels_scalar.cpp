// Scalar reference of the convolution backend's kernels: the sums every vector target gives.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv_kernels.h"

namespace zu::conv {
namespace {

// Gives one value per output pixel and block channel: the sum starts at the float bias, takes one
// fused multiply-add per tap by input channel, kernel row and kernel column, and is rounded to a
// half only once, at the end. Float addition depends on order, so another loop nesting could
// change the last bits that vector targets are meant to match.
void convBlockRowsScalar(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const int taps = j.kernel * j.kernel;
  // Planes carry a one-pixel border, so pixel (y, x) is stored at (y + 1, x + 1). For a 3-wide
  // kernel this offset is 0 and the taps read stored columns x to x + 2, centred on the pixel; for
  // a 1-wide kernel it is 1 and the single tap reads x + 1.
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
        // A sum that is not a number fails this comparison and passes through the ReLU unchanged.
        if (j.relu && acc < 0.0f) acc = 0.0f;
        j.out[size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + size_t(x + 1)] = half::fromFloat(acc);
      }
}

// Multiplies a (rows x depth) by the basis (depth x cols) for columns [c0, c1) only. Both the
// basis and the output are indexed by absolute column with a row step of cols, which lets the
// vector kernel hand over just the columns left past its last whole vector. The scratch memory is
// not needed here.
void basisGemmScalar(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
                     uint16_t* out, KernelMemory&) {
  for (int r = 0; r < rows; ++r)
    for (size_t c = c0; c < c1; ++c) {
      float acc = 0.0f;
      for (int k = 0; k < depth; ++k)
        acc = std::fma(half::toFloat(a[size_t(r) * depth + k]), half::toFloat(basis[size_t(k) * cols + c]), acc);
      out[size_t(r) * cols + c] = half::fromFloat(acc);
    }
}

}  // namespace

// Both inputs and weights are cut to bf16 before multiplying, while the sum stays in float and
// becomes a half at the end. A product of two bf16 values has at most 16 significant bits, so
// within float's range only the additions round.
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
        // Goes by the padded channel count, not the weighted one, so the input planes of padding
        // channels are read too and must exist.
        for (int p = 0; p < b.cinPad / 2; ++p)
          for (int ky = 0; ky < j.kernel; ++ky)
            for (int kx = 0; kx < j.kernel; ++kx) {
              const uint32_t pair = b.bf16Pairs[(size_t(p) * taps + ky * j.kernel + kx) * b.size + c];
              // The high 16 bits of a pair belong to the odd input channel and are added before
              // the low 16 bits of the even one; swapping the two lines could change the rounding.
              acc += bf16ToFloat(uint16_t(pair >> 16)) * input(2 * p + 1, y + ky, x + kx);
              acc += bf16ToFloat(uint16_t(pair)) * input(2 * p, y + ky, x + kx);
            }
        if (j.relu && acc < 0.0f) acc = 0.0f;
        j.out[size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + size_t(x + 1)] = half::fromFloat(acc);
      }
}

namespace {

// x rounded once to the nearest half (ties to even), as a half's bits; beyond the largest half,
// infinity.
uint16_t halfNearest(double x) {
  // 65520 lies midway between the largest half, 65504, and the next step, 65536; the tie goes to
  // even, which here means infinity.
  if (std::fabs(x) >= 65520.0) return half::fromFloat(x > 0 ? INFINITY : -INFINITY);
  // Zero has no binary exponent for ilogb to return, so it leaves early, keeping its sign.
  if (x == 0.0) return half::fromFloat(float(x));
  const int exponent = std::max(std::ilogb(x), -14);  // below the smallest normal, steps of 2^-24
  // A half has 10 fraction bits, so from 1 up to 2 the step is 2^-10. For x = 1 + 2^-11, x / step
  // is 1024.5, which nearbyint takes to the even 1024, giving 1.0. This relies on the default
  // rounding mode. The result is already a multiple of the step, so the conversion to half does
  // not round again.
  const double step = std::ldexp(1.0, exponent - 10);
  return half::fromFloat(float(std::nearbyint(x / step) * step));
}

}  // namespace

// Unlike convBlockRowsScalar, the running sum is itself a half: the bias is rounded first and the
// sum again after every tap, as in the kernels that work in half arithmetic.
void halfReferenceRows(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  const int taps = j.kernel * j.kernel;
  const int off = 1 - j.kernel / 2;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < j.width; ++x)
      for (int c = 0; c < b.size; ++c) {
        uint16_t acc = half::fromFloat(b.bias[c]);
        for (int ci = 0; ci < b.weighted(); ++ci)
          for (int ky = 0; ky < j.kernel; ++ky)
            for (int kx = 0; kx < j.kernel; ++kx) {
              // Product and sum exact in double (a product of halves has 22 bits), then one rounding.
              const double w = half::toFloat(b.weights[(size_t(ci) * taps + ky * j.kernel + kx) * b.size + c]);
              const double v = half::toFloat(
                  j.in[ci * j.inGeo.plane + size_t(y + ky + off) * j.inGeo.stride + size_t(x + kx + off)]);
              acc = halfNearest(std::fma(w, v, double(half::toFloat(acc))));
            }
        // Written as "not greater than zero" so that negative zero and not-a-number also become
        // +0, which is what the x86 maximum gives with zero as its second operand.
        if (j.relu && !(half::toFloat(acc) > 0.0f)) acc = 0;
        j.out[size_t(b.co + c) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + size_t(x + 1)] = acc;
      }
}

namespace {

// Row y of the 8x upsampling of a 64 x 64 plane: 512 values.
void upsample8Row(const float* src, int y, float* row) {
  const Upsample8Tap ty = upsample8Tap(y);
  const float* r0 = src + ty.i0 * 64;
  const float* r1 = src + ty.i1 * 64;
  for (int x = 0; x < kCrop; ++x) {
    const Upsample8Tap tx = upsample8Tap(x);
    // Blends along x in both source rows first, then along y. The vector version repeats these
    // products and sums in this order to get the same rounding.
    const float top = r0[tx.i0] * (1.0f - tx.f) + r0[tx.i1] * tx.f;
    const float bottom = r1[tx.i0] * (1.0f - tx.f) + r1[tx.i1] * tx.f;
    row[x] = top * (1.0f - ty.f) + bottom * ty.f;
  }
}

void occ512RowsScalar(const float* occ, int y0, int y1, uint16_t* occ512) {
  float row[kCrop];
  for (int y = y0; y < y1; ++y) {
    upsample8Row(occ, y, row);
    simd::f32ToF16(row, occ512 + size_t(y) * kCrop, kCrop);
  }
}

// A sampling position in pixels, clamped to [0, 511]; not a number is 0.
float samplePosition(float g) {
  // Maps -1..1 to pixel positions: g = -1 gives -0.5, clamped to 0; g = 0 gives 255.5; g = 1 gives
  // 511.5, clamped to 511. The comparison with 0 is false for not-a-number, so the caller's
  // conversion to an integer index stays in range.
  const float s = ((g + 1.0f) * float(kCrop) - 1.0f) / 2.0f;
  return s > 0.0f ? std::min(s, float(kCrop - 1)) : 0.0f;
}

// Upsamples one row of each 64 x 64 grid at a time, then samples the three 512 x 512 planes of P
// bilinearly at those positions.
void warpRowsScalar(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped) {
  float gx[kCrop], gy[kCrop], out[3][kCrop];
  for (int y = y0; y < y1; ++y) {
    upsample8Row(gridX, y, gx);
    upsample8Row(gridY, y, gy);
    for (int x = 0; x < kCrop; ++x) {
      const float sx = samplePosition(gx[x]), sy = samplePosition(gy[x]);
      const int x0 = int(std::floor(sx)), yy0 = int(std::floor(sy));
      // At position 511 the right or lower neighbour would fall outside the plane; it is clamped
      // to 511, where its weight is 0 anyway.
      const int x1 = std::min(x0 + 1, kCrop - 1), yy1 = std::min(yy0 + 1, kCrop - 1);
      const float fx = sx - float(x0), fy = sy - float(yy0);
      for (int c = 0; c < 3; ++c) {
        const float* p = P + size_t(c) * kPlane512;
        const float v00 = p[yy0 * kCrop + x0], v01 = p[yy0 * kCrop + x1];
        const float v10 = p[yy1 * kCrop + x0], v11 = p[yy1 * kCrop + x1];
        out[c][x] = (1.0f - fy) * ((1.0f - fx) * v00 + fx * v01) + fy * ((1.0f - fx) * v10 + fx * v11);
      }
    }
    for (int c = 0; c < 3; ++c) simd::f32ToF16(out[c], warped + size_t(c) * kPlane512 + size_t(y) * kCrop, kCrop);
  }
}

// For each of the 64 x 64 pixels, takes a softmax over the mask channels and adds the
// displacements averaged with those weights to the pixel's base position.
void maskGridRowsScalar(const uint16_t* mask, size_t plane, size_t stride, const float* dispX, const float* dispY,
                        const float* grid64, int y0, int y1, float* gridX, float* gridY) {
  float e[kMaskChannels];
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint16_t* at = mask + size_t(y) * stride + size_t(x);
      float mx = -INFINITY;
      for (int c = 0; c < kMaskChannels; ++c) {
        e[c] = half::toFloat(at[size_t(c) * plane]);
        mx = std::max(mx, e[c]);
      }
      float sum = 0.0f;
      for (int c = 0; c < kMaskChannels; ++c) {
        // With the maximum subtracted, the largest exponent is 0 and its exponential 1, so finite
        // logits can neither overflow nor leave a zero sum to divide by.
        e[c] = std::exp(e[c] - mx);
        sum += e[c];
      }
      float fx = 0.0f, fy = 0.0f;
      for (int c = 0; c < kMaskChannels; ++c) {
        const float w = e[c] / sum;
        fx += w * dispX[c];
        fy += w * dispY[c];
      }
      const int p = y * 64 + x;
      // The base grid interleaves x and y while the outputs are separate planes: for y = 1, x = 2,
      // p is 66 and the base values are at 132 and 133.
      gridX[p] = grid64[p * 2] + fx;
      gridY[p] = grid64[p * 2 + 1] + fy;
    }
}

// Each heat value is a Gaussian around the point in ks minus one around the point in kd, so equal
// points give 0. Points are stored three floats apart, and only the first two are used.
void keypointHeatRowsScalar(const float* grid32, const float* ks, const float* kd, int keypoints, int y0, int y1,
                            uint16_t* out, size_t plane, size_t stride) {
  for (int k = 0; k < keypoints; ++k)
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 32; ++x) {
        const float px = grid32[(y * 32 + x) * 2], py = grid32[(y * 32 + x) * 2 + 1];
        const float sx = px - ks[k * 3], sy = py - ks[k * 3 + 1];
        const float dx = px - kd[k * 3], dy = py - kd[k * 3 + 1];
        // At a distance of 0.1 the exponent is -0.5 and the value about 0.61.
        const float hs = std::exp((sx * sx + sy * sy) * -50.0f);
        const float hd = std::exp((dx * dx + dy * dy) * -50.0f);
        out[size_t(k) * plane + size_t(y) * stride + size_t(x)] = half::fromFloat(hs - hd);
      }
}

// The first half unless its value is less than the second's, as std::max takes them: the chosen
// half's own bits (so a NaN is passed on as it is).
uint16_t largerHalf(uint16_t a, uint16_t b) { return half::toFloat(a) < half::toFloat(b) ? b : a; }

// Reads 2 * outH rows and 2 * outW columns. The order of comparison shows in the result: a
// not-a-number is kept as the first operand but dropped as the second.
void maxPool2PlaneScalar(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int outH, int outW) {
  for (int y = 0; y < outH; ++y) {
    const uint16_t* r0 = in + size_t(2 * y) * inStride;
    const uint16_t* r1 = r0 + inStride;
    for (int x = 0; x < outW; ++x)
      out[size_t(y) * outStride + size_t(x)] =
          largerHalf(largerHalf(r0[2 * x], r0[2 * x + 1]), largerHalf(r1[2 * x], r1[2 * x + 1]));
  }
}

// Copies each half's bits into a 2 x 2 square, since y / 2 and x / 2 round down; no conversion
// takes place.
void upsample2PlaneScalar(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int inH, int inW) {
  for (int y = 0; y < 2 * inH; ++y)
    for (int x = 0; x < 2 * inW; ++x)
      out[size_t(y) * outStride + size_t(x)] = in[size_t(y / 2) * inStride + size_t(x / 2)];
}

}  // namespace

// The vector kernels call this table for leftover columns and unsupported vector widths. Entries
// are matched by position, and the last two functions have the same signature, so swapping them
// would still compile.
const Kernels& scalarKernels() {
  static const Kernels k{"scalar",          true,          &convBlockRowsScalar, &basisGemmScalar,
                         &occ512RowsScalar, &warpRowsScalar, &maskGridRowsScalar,
                         &keypointHeatRowsScalar, &maxPool2PlaneScalar, &upsample2PlaneScalar};
  return k;
}

}  // namespace zu::conv
