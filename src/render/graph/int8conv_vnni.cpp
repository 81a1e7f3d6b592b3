// Int8ConvVNNI: quantisation, weight packing and the convolution driver. The integer inner
// loop (int8 dot products) is compiled per SIMD target in int8conv_dot.cpp.
#include "render/graph/int8conv_vnni.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/zu_pool.h"

namespace zu {

// The dilated kernel spans dilH * (kh - 1) + 1 rows. For H = 224, pads 1 and 1, kh = 3, dilation 1
// and stride 2 this gives (224 + 2 - 2 - 1) / 2 + 1 = 112.
int Int8ConvShape::outH() const { return (H + padTop + padBottom - dilH * (kh - 1) - 1) / strideH + 1; }
int Int8ConvShape::outW() const { return (W + padLeft + padRight - dilW * (kw - 1) - 1) / strideW + 1; }

// The range is widened to include 0 so that real zero maps to an integer code, which the padding
// border depends on. For xMin = -51 and xMax = 204 the scale is 1 and the zero point 51, so -51
// becomes 0 and 204 becomes 255.
Int8InputQuant int8QuantParams(float xMin, float xMax) {
  const float lo = std::min(0.0f, xMin);
  const float hi = std::max(0.0f, xMax);
  Int8InputQuant q;
  q.scale = (hi - lo) / 255.0f;
  float zp;
  // An all-zero input gives an empty range. Scale 1 then avoids a division by zero, here and again
  // when the input is quantised.
  if (q.scale > 0.0f) {
    zp = std::nearbyint(-lo / q.scale);
  } else {
    q.scale = 1.0f;
    zp = std::nearbyint(-lo);
  }
  q.zero = uint8_t(std::min(255.0f, std::max(0.0f, zp)));
  return q;
}

void int8PackWeights(const int8_t* w, int M, int Cg, int kh, int kw, int group, Int8PackedWeights& out) {
  out.Cg = Cg;
  // Channels per tap round up to 4 for the dot-product groups, output channels to 16 for the
  // vector width. Cg = 3, a 3x3 kernel and Mg = 20 give Cg4 = 4, Kp = 36, Mp = 32 and 1152 bytes
  // per group.
  out.Cg4 = (Cg + 3) / 4 * 4;
  out.taps = kh * kw;
  out.Kp = out.taps * out.Cg4;
  out.group = group;
  out.Mg = M / group;
  out.Mp = (out.Mg + 15) / 16 * 16;
  const size_t perGroup = size_t(out.Kp) * out.Mp;
  // The zero fill is needed: spare input channels hold the zero point in the quantised image, and
  // a zero weight keeps them out of the sum.
  out.data.assign(perGroup * group, 0);
  out.wsum.assign(size_t(M), 0);
  out.packedSums.assign(size_t(out.Mp) * group, 0);
  for (int g = 0; g < group; ++g) {
    int8_t* dst = out.data.data() + perGroup * g;
    for (int m = 0; m < out.Mg; ++m) {
      const int mg = g * out.Mg + m;
      const int8_t* src = w + size_t(mg) * Cg * out.taps;  // [Cg][kh][kw]
      int32_t sum = 0;
      for (int ci = 0; ci < Cg; ++ci)
        for (int t = 0; t < out.taps; ++t) {
          // Tap-major position, which must match the order gatherTaps emits. With Cg4 = 4, t = 2
          // and ci = 1, k is 9: byte 1 of block 2. For m = 5 and Mp = 16 that lands at (2 * 16 +
          // 5) * 4 + 1 = 149.
          const int k = t * out.Cg4 + ci;
          const int8_t v = src[size_t(ci) * out.taps + t];
          dst[(size_t(k / 4) * out.Mp + m) * 4 + (k % 4)] = v;
          sum += v;
        }
      out.wsum[size_t(mg)] = sum;
      // The same sum is stored at a stride of Mp instead of Mg. With Mg = 3 and Mp = 16, channel 1
      // of group 1 is wsum[4] but packedSums[17].
      out.packedSums[size_t(g) * out.Mp + m] = sum;
    }
  }
}

namespace {

// Round to nearest, ties to even, for |v| < 2^22 (the quantiser's range is within +-256).
inline float roundHalfEven(float v) {
  // Adding this moves the value to where neighbouring floats are 1 apart, so the addition itself
  // rounds and the subtraction is exact: 2.5 gives 2 and 3.5 gives 4. It needs the default
  // rounding mode and a compiler that does not simplify the pair away.
  const float magic = 12582912.0f;  // 1.5 * 2^23
  return (v + magic) - magic;
}

}  // namespace

void int8ConvForward(const float* x, const Int8ConvShape& s, const Int8PackedWeights& w, const float* wscale,
                     const float* bias, float* y, bool vectorised) {
  const size_t total = size_t(s.N) * s.C * s.H * s.W;

  // Range over the whole input, one partial per chunk.
  float xMin = 0.0f, xMax = 0.0f;
  std::mutex merge;
  pool::parallelRange(total, 4096, [&](size_t b, size_t e) {
    // Starting from 0 loses nothing, as int8QuantParams widens the range to 0 anyway. Min and max
    // do not depend on order, so the chunking cannot change the result.
    float lo = 0.0f, hi = 0.0f;
    for (size_t i = b; i < e; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
    std::lock_guard<std::mutex> lock(merge);
    xMin = std::min(xMin, lo);
    xMax = std::max(xMax, hi);
  });
  const Int8InputQuant qp = int8QuantParams(xMin, xMax);

  // Quantised input, pixel-major with every group's channels padded to Cg4, and a border of the
  // convolution's padding: the zero-point pre-fill stands for padding taps and spare channels, and
  // the full weight sum cancels it exactly, so the inner loop has no bounds test.
  const int Hp = s.H + s.padTop + s.padBottom, Wp = s.W + s.padLeft + s.padRight;
  const int Ct = s.group * w.Cg4;
  // Keeps its allocation between calls on the same thread. The pool's lambdas must go through the
  // pointer q: naming this variable inside them would reach the worker's own vector instead.
  thread_local std::vector<uint8_t> quantised;
  quantised.assign(size_t(s.N) * Hp * Wp * Ct, qp.zero);
  uint8_t* q = quantised.data();
  pool::parallelRange(size_t(s.N) * s.H, 1, [&](size_t b, size_t e) {
    for (size_t row = b; row < e; ++row) {
      const int n = int(row / size_t(s.H)), iy = int(row % size_t(s.H));
      uint8_t* dstRow = q + ((size_t(n) * Hp + iy + s.padTop) * Wp + s.padLeft) * Ct;
      for (int c = 0; c < s.C; ++c) {
        const float* src = x + ((size_t(n) * s.C + c) * s.H + iy) * s.W;
        // Maps a channel to its padded slot. With Cg = 3 and Cg4 = 4, channel 4 is the second of
        // group 1 and goes to byte 4 + 1 = 5 of the pixel.
        uint8_t* dst = dstRow + (c / w.Cg) * w.Cg4 + (c % w.Cg);
        for (int ix = 0; ix < s.W; ++ix) {
          // Value and zero point are rounded separately, so the sum can leave the byte range. For
          // inputs from -127.5 to 127.5 the scale is 1 and the zero point 128; 127.5 rounds to
          // 128, totals 256 and is clamped to 255.
          const float v = roundHalfEven(src[ix] / qp.scale) + float(qp.zero);
          dst[size_t(ix) * Ct] = uint8_t(std::min(255.0f, std::max(0.0f, v)));
        }
      }
    }
  });

  const int OH = s.outH(), OW = s.outW();
  const size_t plane = size_t(OH) * OW;
  const size_t groupStride = size_t(w.Kp) * w.Mp;
  pool::parallelRange(size_t(s.N) * OH, 1, [&](size_t b, size_t e) {
    // Scratch per worker thread. It is not cleared between rows because the dot functions assign
    // acc rather than add to it.
    thread_local std::vector<const uint8_t*> taps;
    thread_local std::vector<int32_t> acc;
    taps.resize(size_t(w.taps) * 4);
    acc.resize(size_t(w.Mp) * OW);
    for (size_t row = b; row < e; ++row) {
      const int n = int(row / size_t(OH)), oy = int(row % size_t(OH));
      for (int g = 0; g < s.group; ++g) {
        // Collects one pointer per kernel tap, row by row. No padding offset appears because q
        // begins at the border: with stride 2, dilation 1, ox = 3 and kx = 1 the padded column is
        // 7, which is input column 6 when padLeft is 1.
        auto gatherTaps = [&](int ox, const uint8_t** out) {
          for (int ky = 0; ky < s.kh; ++ky) {
            const uint8_t* r = q + ((size_t(n) * Hp + size_t(oy) * s.strideH + size_t(ky) * s.dilH) * Wp) * Ct;
            for (int kx = 0; kx < s.kw; ++kx)
              *out++ = r + (size_t(ox) * s.strideW + size_t(kx) * s.dilW) * Ct + size_t(g) * w.Cg4;
          }
        };
        const int8_t* packed = w.data.data() + groupStride * g;
        const int32_t* sums = w.packedSums.data() + size_t(g) * w.Mp;
        int ox = 0;
        // Positions go four at a time and the rest singly: OW = 10 takes 0 to 3, 4 to 7, then 8
        // and 9.
        for (; ox + 4 <= OW; ox += 4) {
          for (int p = 0; p < 4; ++p) gatherTaps(ox + p, taps.data() + size_t(p) * w.taps);
          int8DotTaps4(taps.data(), w.taps, w.Cg4 / 4, packed, sums, w.Mp, acc.data() + size_t(ox) * w.Mp,
                       vectorised);
        }
        for (; ox < OW; ++ox) {
          gatherTaps(ox, taps.data());
          int8DotTaps(taps.data(), w.taps, w.Cg4 / 4, packed, sums, w.Mp, acc.data() + size_t(ox) * w.Mp,
                      vectorised);
        }
        for (int m = 0; m < w.Mg; ++m) {
          const int mg = g * w.Mg + m;
          // Removes the zero point after the fact, since the sum of (q - z) * w equals the sum of
          // q * w minus z times the sum of w. For q = 130, z = 128 and w = 3 that is 390 - 384 =
          // 6.
          const int32_t zsum = int32_t(qp.zero) * w.wsum[size_t(mg)];
          const float sc = qp.scale * wscale[mg];
          const float bm = bias[mg];
          // Each job owns one output row of one batch item, so the workers write disjoint memory
          // and need no lock.
          float* out = y + (size_t(n) * s.M + mg) * plane + size_t(oy) * OW;
          for (int ox = 0; ox < OW; ++ox) out[ox] = float(acc[size_t(ox) * w.Mp + m] - zsum) * sc + bm;
        }
      }
    }
  });
}

}  // namespace zu
