// 3x3 "same" convolution, compiled once per SIMD target and chosen at run time. Each output
// pixel is the scalar reference's sum (bias, then ci, ky, kx in order, separate multiply and
// add), so every target gives its bits. Speed comes from three things that leave that order
// alone: a zero-bordered copy of the batch item's input planes (every tap becomes a plain
// unaligned load and the padding still contributes its weight * 0), whole vectors along x
// (the last vector overlaps its neighbour instead of falling back to single pixels), and
// several output channels computed from each loaded input row.

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "base/zu_conv3x3_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/zu_simd.h"

HWY_BEFORE_NAMESPACE();
namespace zu::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace conv {

// Output channels computed together: as many accumulators as the register file holds
// alongside the loaded taps.
#if HWY_TARGET <= HWY_AVX3
constexpr int kMaxChannels = 8;
#else
constexpr int kMaxChannels = 4;
#endif

// Vectors along x per block: with few channels, more vectors keep enough independent sums in
// flight to hide the adder's latency.
constexpr int vectorsFor(int channels) { return channels <= 2 && kMaxChannels == 8 ? 4 : 2; }

// Per-thread working memory, grown on demand and kept: warm calls allocate nothing.
struct Scratch {
  std::vector<float> padded;   // cin planes of (h + 2) rows x stride, zero border
  std::vector<float> weights;  // [ci][tap][channel] of the current channel block
  std::vector<float> row;      // one output row when the plane is narrower than a vector
};

Scratch& scratch() {
  static thread_local Scratch s;
  return s;
}

// Geometry of the padded copy: input pixel (y, x) of plane ci sits at
// ci * planeStride + (y + 1) * stride + x + 1.
struct Padded {
  const float* data;
  size_t stride;
  size_t planeStride;
};

// Copies the cin planes of one batch item into the zero-bordered scratch. Rows are wide enough
// for a full vector of taps even when the plane is narrower than one vector.
Padded padInput(const float* inB, int cin, int h, int w, size_t lanes, std::vector<float>* buffer) {
  const size_t stride = std::max(static_cast<size_t>(w), lanes) + 2;
  const size_t planeStride = (static_cast<size_t>(h) + 2) * stride;
  const size_t need = static_cast<size_t>(cin) * planeStride;
  if (buffer->size() < need) buffer->resize(need);
  float* dst = buffer->data();
  const size_t rowBytes = static_cast<size_t>(w) * sizeof(float);
  for (int ci = 0; ci < cin; ++ci) {
    float* plane = dst + ci * planeStride;
    const float* src = inB + static_cast<size_t>(ci) * h * w;
    std::fill(plane, plane + stride, 0.0f);
    for (int y = 0; y < h; ++y) {
      float* row = plane + (static_cast<size_t>(y) + 1) * stride;
      row[0] = 0.0f;
      std::memcpy(row + 1, src + static_cast<size_t>(y) * w, rowBytes);
      std::fill(row + 1 + w, row + stride, 0.0f);
    }
    std::fill(plane + (static_cast<size_t>(h) + 1) * stride, plane + planeStride, 0.0f);
  }
  return {dst, stride, planeStride};
}

// Weights of output channels [o, o + R) rearranged as [ci][tap][channel], so the inner loop
// reads them in sequence.
template <int R>
const float* packWeights(const float* weight, int cin, int o, std::vector<float>* buffer) {
  const size_t need = static_cast<size_t>(cin) * 9 * R;
  if (buffer->size() < need) buffer->resize(need);
  float* dst = buffer->data();
  for (int r = 0; r < R; ++r) {
    const float* src = weight + static_cast<size_t>(o + r) * cin * 9;
    for (int i = 0; i < cin * 9; ++i) dst[static_cast<size_t>(i) * R + r] = src[i];
  }
  return dst;
}

// Output pixels [x0, x0 + X * lanes) of row y for R channels. acc[r][v] starts at the bias and
// takes weight * input for ci, ky, kx in that order, exactly as the reference does per pixel.
template <int R, int X, class DF>
HWY_INLINE void ConvBlock(DF df, const Padded& in, int cin, const float* packed, const float* bias, int y, size_t x0,
                          float* const* dstRows) {
  const size_t lanes = hn::Lanes(df);
  using V = hn::Vec<DF>;
  V acc[R][X];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < X; ++v) acc[r][v] = hn::Set(df, bias[r]);
  for (int ci = 0; ci < cin; ++ci) {
    const float* plane = in.data + ci * in.planeStride + static_cast<size_t>(y) * in.stride + x0;
    const float* k = packed + static_cast<size_t>(ci) * 9 * R;
    for (int ky = 0; ky < 3; ++ky) {
      const float* row = plane + ky * in.stride;
      V tap[X][3];
      for (int v = 0; v < X; ++v)
        for (int kx = 0; kx < 3; ++kx) tap[v][kx] = hn::LoadU(df, row + v * lanes + kx);
      for (int kx = 0; kx < 3; ++kx) {
        const float* kk = k + (ky * 3 + kx) * R;
        for (int r = 0; r < R; ++r) {
          const V wv = hn::Set(df, kk[r]);
          for (int v = 0; v < X; ++v) acc[r][v] = hn::Add(acc[r][v], hn::Mul(wv, tap[v][kx]));
        }
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < X; ++v) hn::StoreU(acc[r][v], df, dstRows[r] + x0 + v * lanes);
}

// Output channels [o, o + R) of one batch item: every row, whole vectors along x.
template <int R, class DF>
void ConvChannels(DF df, const Padded& in, int cin, int h, int w, const float* weight, const float* bias, int o,
                  float* outB, Scratch& s) {
  const size_t lanes = hn::Lanes(df);
  const size_t plane = static_cast<size_t>(h) * w;
  const float* packed = packWeights<R>(weight, cin, o, &s.weights);
  const bool narrow = static_cast<size_t>(w) < lanes;
  if (narrow && s.row.size() < R * lanes) s.row.resize(R * lanes);
  for (int y = 0; y < h; ++y) {
    float* dstRows[R];
    for (int r = 0; r < R; ++r)
      dstRows[r] = narrow ? s.row.data() + r * lanes : outB + static_cast<size_t>(o + r) * plane + static_cast<size_t>(y) * w;
    if (narrow) {
      ConvBlock<R, 1>(df, in, cin, packed, bias + o, y, 0, dstRows);
      for (int r = 0; r < R; ++r)
        std::memcpy(outB + static_cast<size_t>(o + r) * plane + static_cast<size_t>(y) * w, dstRows[r],
                    static_cast<size_t>(w) * sizeof(float));
      continue;
    }
    const size_t width = static_cast<size_t>(w);
    constexpr int X = vectorsFor(R);
    size_t x = 0;
    for (; x + X * lanes <= width; x += X * lanes) ConvBlock<R, X>(df, in, cin, packed, bias + o, y, x, dstRows);
    for (; x + lanes <= width; x += lanes) ConvBlock<R, 1>(df, in, cin, packed, bias + o, y, x, dstRows);
    // The last vector ends at the row's end and recomputes a few pixels already written, with
    // the same bits.
    if (x < width) ConvBlock<R, 1>(df, in, cin, packed, bias + o, y, width - lanes, dstRows);
  }
}

}  // namespace conv

void Conv3x3Range(const float* in, int, int cin, int h, int w, const float* weight, const float* bias, int cout,
                  float* out, int begin, int end) {
  if (begin >= end || h <= 0 || w <= 0) return;
  const hn::ScalableTag<float> df;
  conv::Scratch& s = conv::scratch();
  const size_t plane = static_cast<size_t>(h) * w;
  int p = begin;
  while (p < end) {
    const int b = p / cout;
    const int oEnd = std::min(end - b * cout, cout);
    const conv::Padded padded =
        conv::padInput(in + static_cast<size_t>(b) * cin * plane, cin, h, w, hn::Lanes(df), &s.padded);
    float* outB = out + static_cast<size_t>(b) * cout * plane;
    int o = p - b * cout;
    for (; o + conv::kMaxChannels <= oEnd; o += conv::kMaxChannels)
      conv::ConvChannels<conv::kMaxChannels>(df, padded, cin, h, w, weight, bias, o, outB, s);
    if (conv::kMaxChannels > 4 && o + 4 <= oEnd) {
      conv::ConvChannels<4>(df, padded, cin, h, w, weight, bias, o, outB, s);
      o += 4;
    }
    if (o + 2 <= oEnd) {
      conv::ConvChannels<2>(df, padded, cin, h, w, weight, bias, o, outB, s);
      o += 2;
    }
    if (o < oEnd) conv::ConvChannels<1>(df, padded, cin, h, w, weight, bias, o, outB, s);
    p = b * cout + oEnd;
  }
}

}  // namespace zu::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::simd {

HWY_EXPORT(Conv3x3Range);

void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weight, const float* bias,
                  int cout, float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, batch, cin, h, w, weight, bias, cout, out, begin, end);
}

}  // namespace zu::simd
#endif  // HWY_ONCE
