// The float road's kernel with output channels in the lanes, for x86-64 processors with AVX-512:
// each tap is one multiply-add of an input pixel broadcast from memory with a vector of 16 output
// channels' weights. A pixel-lane kernel must widen and shift its input for every tap; here the
// multiply-adds are the only arithmetic in the inner loop. Each sum takes the bias and then its
// products in the reference's order (input channel, kernel row, kernel column), one fused
// multiply-add each, so the outputs are the scalar reference's bits. Input comes from half planes,
// a band's rows widened to floats once, or from float pixel planes as they are; output goes to
// half planes through 16 x 16 transposes of a row of finished pixels kept in the thread's memory,
// or straight to float pixel planes.
#include "render/conv/zu_conv_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#include <immintrin.h>

#include <algorithm>

// GCC 12's own AVX-512 headers pass an undefined vector as the unused source of masked builtins,
// which -Wmaybe-uninitialized reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "render/conv/zu_conv_lanes_x86.h"

namespace zu::conv {
namespace {

using namespace lanes;

// Floats per row of a widened band: the width and both border columns, rounded up to a vector.
size_t bandStride(int width) { return size_t(width + 2 + kLanes - 1) / kLanes * kLanes; }
// Floats of the pixel row: the width rounded up to a vector, a channel block's 16 per pixel.
size_t rowFloats(int width, int blocks) {
  return size_t(width + kLanes - 1) / kLanes * kLanes * size_t(blocks) * kLanes;
}

// A band's input widened to floats: row r, column cc of channel ci is plane row y0 + r, plane
// column cc of the job's input (so input pixel (y0 - 1 + r, cc - 1)).
struct FloatBand {
  float* v;
  size_t plane, stride;
};

// Row r of the band (plane row y0 + r of every input channel) widened.
ZU_LANES_TARGET void widenRow(const ConvRows& j, int inputs, int y0, const FloatBand& band, int r) {
  const int n = j.width + 2;
  for (int ci = 0; ci < inputs; ++ci) {
    const uint16_t* src = j.in + size_t(ci) * j.inGeo.plane + size_t(y0 + r) * j.inGeo.stride;
    float* dst = band.v + size_t(ci) * band.plane + size_t(r) * band.stride;
    int c = 0;
    for (; c + kLanes <= n; c += kLanes)
      _mm512_storeu_ps(dst + c, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + c))));
    if (c < n) {
      const __mmask16 m = __mmask16((1u << (n - c)) - 1u);
      _mm512_mask_storeu_ps(dst + c, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src + c)));
    }
  }
}

// Where a chunk reads its input: channel ci, row r, column cc at v + ci * channelStep + r * rowStride
// + cc * PS (PS 1 for a widened band, kPixelChannels for float pixels).
struct LaneInput {
  const float* v;
  size_t channelStep, rowStride;
};

// P pixels from column x, reading input rows r to r + 2, for NB blocks of 16 channels: NB x P sums,
// each tap's NB weight vectors loaded once and the input pixel broadcast for each. The sums (after
// the layer's ReLU, rounded to halves) go to out: pixel x + p, block b at out[(x + p) * pixelStep +
// b * 16]. ahead, when set, is the row of halves the band widens next (channel planes aheadPlane
// apart), asked for while the chunk runs.
template <int NB, int P, int PS>
ZU_LANES_TARGET inline void laneChunk(const LaneInput& in, const float* const* w, const float* const* bias,
                                      int inputs, int r, int x, bool relu, float* out, size_t pixelStep,
                                      const uint16_t* ahead, size_t aheadPlane) {
  __m512 acc[NB][P];
  startSums(acc, bias);
  const float* base = in.v + size_t(r) * in.rowStride + size_t(x) * PS;
  for (int ci = 0; ci < inputs; ++ci) {
    const float* plane = base + size_t(ci) * in.channelStep;
    if constexpr (PS == 1) {
      if (ahead != nullptr)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + size_t(ci) * aheadPlane + x), _MM_HINT_T0);
    }
    const size_t wAt = size_t(ci) * kTaps * kLanes;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
      const float* src = plane + size_t(ky) * in.rowStride;
      const TapRow<P, PS> taps(src);
      // a band's rows of every input channel are more streams than the processor prefetches
      if constexpr (PS == 1) _mm_prefetch(reinterpret_cast<const char*>(src + 2 * kLanes), _MM_HINT_T0);
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        __m512 wv[NB];
#pragma GCC unroll 2
        for (int b = 0; b < NB; ++b) wv[b] = _mm512_loadu_ps(w[b] + wAt + size_t(ky * 3 + kx) * kLanes);
#pragma GCC unroll 28
        for (int p = 0; p < P; ++p) {
          const __m512 v = taps[kx + p];
#pragma GCC unroll 2
          for (int b = 0; b < NB; ++b) acc[b][p] = _mm512_fmadd_ps(v, wv[b], acc[b][p]);
        }
      }
    }
  }
  reluSums(acc, relu);
#pragma GCC unroll 28
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
    for (int b = 0; b < NB; ++b) {
      const __m256i half = _mm512_cvtps_ph(acc[b][p], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      _mm512_storeu_ps(out + size_t(x + p) * pixelStep + size_t(b) * kLanes, _mm512_cvtph_ps(half));
    }
}

// Pixels [x, x + valid) (valid at most 16) of the pixel row of NB blocks to halves: out is the
// output row's first pixel in the first block's first channel, channels `plane` apart.
template <int NB>
ZU_LANES_TARGET void storePixels(const float* row, int x, int valid, uint16_t* out, size_t plane) {
  const __mmask16 mask = __mmask16((1u << valid) - 1u);
  for (int b = 0; b < NB; ++b) {
    __m512 r[16];
    for (int p = 0; p < 16; ++p) r[p] = _mm512_loadu_ps(row + (size_t(x + p) * NB + b) * kLanes);
    transpose16(r);
    uint16_t* at = out + size_t(b) * kLanes * plane + size_t(x);
    for (int c = 0; c < 16; ++c) {
      const __m256i h = _mm512_cvtps_ph(r[c], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // a part-filled last vector stops at the row's end: the border lies past it
      _mm256_mask_storeu_epi16(at + size_t(c) * plane, mask, h);
    }
  }
}

// Rows [y0, y1) of NB blocks of 16 channels, PS as in LaneInput. Input from halves is widened to
// floats by the first pass over the band, each row as the pass reaches it (asking for the halves
// of the row after while it computes). Output to halves waits in the pixel row and goes out 16
// pixels at a time as soon as they are finished, so the stores run among the chunks; output to
// float pixels is stored by the chunks themselves.
template <int NB, int PS>
ZU_LANES_TARGET void lanePass(const ConvRows& j, const PackedBlock* blocks, const LaneInput& in, int row0,
                              const FloatBand* widen, int y0, int y1, float* pixelRow) {
  constexpr int kWidest = kSums / NB;
  const float* w[NB];
  const float* bias[NB];
  for (int b = 0; b < NB; ++b) w[b] = blocks[b].floats, bias[b] = blocks[b].bias;
  const int inputs = blocks[0].weighted();
  const int co = blocks[0].co;
  if (widen != nullptr) {
    widenRow(j, inputs, y0, *widen, 0);
    widenRow(j, inputs, y0, *widen, 1);
  }
  for (int y = y0; y < y1; ++y) {
    if (widen != nullptr) widenRow(j, inputs, y0, *widen, y - y0 + 2);
    const uint16_t* ahead = widen != nullptr && y + 1 < y1 ? j.in + size_t(y + 3) * j.inGeo.stride : nullptr;
    float* out = pixelRow;
    size_t pixelStep = size_t(NB) * kLanes;
    if (j.outPixels != nullptr) {
      out = j.outPixels + size_t(y + 1) * j.outGeo.stride + kPixelChannels + size_t(co);
      pixelStep = kPixelChannels;
    }
    uint16_t* halves =
        j.out != nullptr ? j.out + size_t(co) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + 1 : nullptr;
    int stored = 0;
    forEachChunk<kWidest>(j.width, [&](int x, auto pixels) {
      constexpr int kPixels = decltype(pixels)::value;
      laneChunk<NB, kPixels, PS>(in, w, bias, inputs, y - row0, x, j.relu, out, pixelStep, ahead, j.inGeo.plane);
      if (halves == nullptr) return;
      for (; stored + kLanes <= x + kPixels; stored += kLanes)
        storePixels<NB>(pixelRow, stored, kLanes, halves, j.outGeo.plane);
    });
    if (halves != nullptr && stored < j.width)
      storePixels<NB>(pixelRow, stored, j.width - stored, halves, j.outGeo.plane);
  }
}

// Every block from `first` in passes of two blocks (then one).
template <int PS>
ZU_LANES_TARGET void lanePasses(const ConvRows& j, const PackedBlock* blocks, size_t count, const LaneInput& in,
                                int row0, const FloatBand* widen, int y0, int y1, float* pixelRow) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2) lanePass<2, PS>(j, blocks + i, in, row0, i == 0 ? widen : nullptr, y0, y1, pixelRow);
  if (i == count) return;
  // A block on its own would load a broadcast for each multiply-add; where the planes are halves
  // the pixel-lane kernel runs it instead.
  if (j.in != nullptr && j.out != nullptr) return convBlockRows(j, blocks[i], y0, y1);
  lanePass<1, PS>(j, blocks + i, in, row0, i == 0 ? widen : nullptr, y0, y1, pixelRow);
}

ZU_LANES_TARGET void convLayerRowsLanes(const ConvRows& j, const PackedBlock* blocks, size_t count, int y0, int y1) {
  if (count == 0 || y0 >= y1) return;
  KernelMemory& m = memoryOf(j);
  const int inputs = blocks[0].weighted();
  reserveFloatLanes(m, inputs, j.width, y1 - y0);
  if (j.inPixels != nullptr) {
    // output row y reads plane rows y to y + 2
    const LaneInput in{j.inPixels, 1, j.inGeo.stride};
    return lanePasses<kPixelChannels>(j, blocks, count, in, 0, nullptr, y0, y1, m.laneRow.data());
  }
  const size_t stride = bandStride(j.width);
  const FloatBand band{m.laneBand.data(), size_t(y1 - y0 + 2) * stride, stride};
  const LaneInput in{band.v, band.plane, band.stride};
  lanePasses<1>(j, blocks, count, in, y0, &band, y0, y1, m.laneRow.data());
}

}  // namespace

LayerConvKernel floatLaneConv() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return has ? &convLayerRowsLanes : nullptr;
}

void reserveFloatLanes(KernelMemory& memory, int inputs, int width, int rows) {
  if (floatLaneConv() == nullptr) return;
  const size_t band = size_t(inputs) * size_t(rows + 2) * bandStride(width);
  if (memory.laneBand.size() < band) memory.laneBand.resize(band);
  if (memory.laneRow.size() < rowFloats(width, 2)) memory.laneRow.resize(rowFloats(width, 2));
}

}  // namespace zu::conv

#else

namespace zu::conv {
LayerConvKernel floatLaneConv() { return nullptr; }
void reserveFloatLanes(KernelMemory&, int, int, int) {}
}  // namespace zu::conv

#endif
