// 3x3 "same" convolution, compiled once per SIMD target and chosen at run time. Each output
// pixel is the scalar reference's sum (bias, then ci, ky, kx in order, separate multiply and
// add), so every target gives its bits. Speed comes from three things that leave that order
// alone: a zero-bordered copy of the batch item's input planes (every tap becomes a plain
// unaligned load and the padding still contributes its weight * 0), whole vectors along x
// (the last vector overlaps its neighbour instead of falling back to single pixels), and
// several output channels computed from each loaded input row.

#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "base/zu_conv3x3_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/zu_simd.h"
#include "base/zu_simd_targets.h"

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

// Output pixels [x0, x0 + X * lanes) of row y for R channels. acc<r><v> starts at the bias and
// takes weight * input for ci, ky, kx in that order, exactly as the reference does per pixel.
// Scalable vectors cannot live in arrays, so the accumulators and taps are named variables
// (channel r < 8 with vector v < 2, or channel r < 2 with v < 4) and a block uses the first R x X.
#define ZU_CONV_ACCS(F) \
  F(0, 0) F(0, 1) F(0, 2) F(0, 3) F(1, 0) F(1, 1) F(1, 2) F(1, 3) F(2, 0) F(2, 1) F(3, 0) F(3, 1) \
  F(4, 0) F(4, 1) F(5, 0) F(5, 1) F(6, 0) F(6, 1) F(7, 0) F(7, 1)
#define ZU_CONV_TAPS(F) F(0) F(1) F(2) F(3)
#define ZU_CONV_CHANNELS(F) F(0) F(1) F(2) F(3) F(4) F(5) F(6) F(7)
template <int R, int X, class DF>
HWY_INLINE void ConvBlock(DF df, const Padded& in, int cin, const float* packed, const float* bias, int y, size_t x0,
                          float* const* dstRows) {
  static_assert((R <= 8 && X <= 2) || (R <= 2 && X <= 4), "block larger than its named accumulators");
  const size_t lanes = hn::Lanes(df);
  using V = hn::Vec<DF>;
#define ZU_CONV_DECLARE(r, v) V acc##r##v = hn::Set(df, r < R && v < X ? bias[r < R ? r : 0] : 0.0f);
  ZU_CONV_ACCS(ZU_CONV_DECLARE)
#undef ZU_CONV_DECLARE
  for (int ci = 0; ci < cin; ++ci) {
    const float* plane = in.data + ci * in.planeStride + static_cast<size_t>(y) * in.stride + x0;
    const float* k = packed + static_cast<size_t>(ci) * 9 * R;
    for (int ky = 0; ky < 3; ++ky) {
      const float* row = plane + ky * in.stride;
#define ZU_CONV_LOAD(v)                                                         \
  V tap##v##0 = hn::Zero(df), tap##v##1 = hn::Zero(df), tap##v##2 = hn::Zero(df); \
  if constexpr (v < X) {                                                        \
    tap##v##0 = hn::LoadU(df, row + v * lanes);                                 \
    tap##v##1 = hn::LoadU(df, row + v * lanes + 1);                             \
    tap##v##2 = hn::LoadU(df, row + v * lanes + 2);                             \
  }
      ZU_CONV_TAPS(ZU_CONV_LOAD)
#undef ZU_CONV_LOAD
#define ZU_CONV_WEIGHT(r) V w##r = hn::Zero(df);
      ZU_CONV_CHANNELS(ZU_CONV_WEIGHT)
#undef ZU_CONV_WEIGHT
#define ZU_CONV_SET_WEIGHT(r) \
  if constexpr (r < R) w##r = hn::Set(df, kk[r]);
#define ZU_CONV_MULADD(r, v, kx) \
  if constexpr (r < R && v < X) acc##r##v = hn::Add(acc##r##v, hn::Mul(w##r, tap##v##kx));
#define ZU_CONV_MULADD0(r, v) ZU_CONV_MULADD(r, v, 0)
#define ZU_CONV_MULADD1(r, v) ZU_CONV_MULADD(r, v, 1)
#define ZU_CONV_MULADD2(r, v) ZU_CONV_MULADD(r, v, 2)
      {
        const float* kk = k + (ky * 3 + 0) * R;
        ZU_CONV_CHANNELS(ZU_CONV_SET_WEIGHT)
        ZU_CONV_ACCS(ZU_CONV_MULADD0)
      }
      {
        const float* kk = k + (ky * 3 + 1) * R;
        ZU_CONV_CHANNELS(ZU_CONV_SET_WEIGHT)
        ZU_CONV_ACCS(ZU_CONV_MULADD1)
      }
      {
        const float* kk = k + (ky * 3 + 2) * R;
        ZU_CONV_CHANNELS(ZU_CONV_SET_WEIGHT)
        ZU_CONV_ACCS(ZU_CONV_MULADD2)
      }
#undef ZU_CONV_MULADD2
#undef ZU_CONV_MULADD1
#undef ZU_CONV_MULADD0
#undef ZU_CONV_MULADD
#undef ZU_CONV_SET_WEIGHT
    }
  }
#define ZU_CONV_STORE(r, v) \
  if constexpr (r < R && v < X) hn::StoreU(acc##r##v, df, dstRows[r] + x0 + v * lanes);
  ZU_CONV_ACCS(ZU_CONV_STORE)
#undef ZU_CONV_STORE
}
#undef ZU_CONV_CHANNELS
#undef ZU_CONV_TAPS
#undef ZU_CONV_ACCS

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

const char* Conv3x3TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zu::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::simd {

HWY_EXPORT(Conv3x3Range);
HWY_EXPORT(Conv3x3TargetName);

namespace {
const char* conv3x3Target() { return HWY_DYNAMIC_DISPATCH(Conv3x3TargetName)(); }
const FamilyRegistration kConv3x3Family("conv3x3", &conv3x3Target);
}  // namespace

void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weight, const float* bias,
                  int cout, float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, batch, cin, h, w, weight, bias, cout, out, begin, end);
}

}  // namespace zu::simd
#endif  // HWY_ONCE
