// The convolution kernel on the bfloat16 road for x86-64 processors with AVX512_BF16: the input
// rows of a band are rounded once to bfloat16 pairs of input channels (or read as they are from
// pair planes a layer or a stage before wrote), then each dot-product instruction adds two
// products per lane (one per channel of the pair) to 16 float sums. Sums and ReLU are float as on
// the float road; outputs are rounded to half, or to bfloat16 pairs for pair planes. Highway has no
// bfloat16 dot product, so this kernel is written with the compiler's intrinsics and entered only
// when the processor reports the extension.
#include "render/conv/zu_conv_kernels.h"

#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#include <immintrin.h>

#include <type_traits>
#include <vector>

#include "render/conv/zu_conv_lanes_x86.h"

// GCC 12's own AVX-512 headers pass an undefined vector as the unused source of masked builtins
// (_mm512_max_ps, _mm512_cvtps_ph), which -Wmaybe-uninitialized (or -Wuninitialized, depending on
// how the loops around them unroll) reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define ZU_BF16_TARGET __attribute__((target("avx512bf16,avx512bw,avx512vl,avx512f,f16c")))

namespace zu::conv {
namespace {

constexpr int kLanes = 16;

// A band's input as bfloat16 pairs, in the job's working memory: row r of pair p holds, for
// column cc, channel 2p in the low and 2p + 1 in the high half of word cc; row r and column cc are
// plane row y0 + off + r and plane column off + cc of the job's input.
struct PairRows {
  uint32_t* words = nullptr;
  size_t stride = 0;  // words per row: every word a chunk loads (zeros past the columns)
  int rows = 0;
};

// A chunk's last vector starts below the width rounded up to one vector and is loaded from up to
// k - 1 words further on (kernels are 1 or 3 wide).
size_t pairRowStride(int width) { return size_t((width + kLanes - 1) / kLanes * kLanes + kLanes); }

// Word i (lane i) of the result: even[i] rounded to bfloat16 in the low half, odd[i] in the high.
ZU_BF16_TARGET inline __m512i pairWords(__m512 even, __m512 odd) {
  alignas(64) static const uint16_t kInterleave[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                       8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i both = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(odd, even));
  return _mm512_permutexvar_epi16(_mm512_load_si512(kInterleave), both);
}

// Where a chunk reads its input pairs: word x + kx of row y - row0 + ky of pair plane pr is input
// pixel (y - 1 + ky, x - 1 + kx) of channels 2 pr and 2 pr + 1.
struct PairView {
  const uint32_t* words;
  size_t plane;   // words per pair plane
  size_t stride;  // words per row
  int row0;
};

// 16 halves from p widened to floats.
ZU_BF16_TARGET inline __m512 widenedHalves(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Words [0, n) of out: halves even[x] and odd[x] (zero when odd is null) rounded to a bfloat16 pair;
// words [n, room) zero.
ZU_BF16_TARGET void roundRowToPairs(const uint16_t* even, const uint16_t* odd, uint32_t* out, int n, int room) {
  // Whole vectors with plain loads; then the part-filled last vector and the zeros after it with
  // masked loads.
  int c = 0;
  for (; c + kLanes <= n; c += kLanes)
    _mm512_storeu_si512(out + c, pairWords(widenedHalves(even + c),
                                           odd != nullptr ? widenedHalves(odd + c) : _mm512_setzero_ps()));
  for (; c < room; c += kLanes) {
    const int valid = n - c <= 0 ? 0 : n - c >= kLanes ? kLanes : n - c;
    const __mmask16 mask = __mmask16((1u << valid) - 1u);
    const __m512 e = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, even + c));
    const __m512 o = odd != nullptr ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, odd + c)) : _mm512_setzero_ps();
    if (room - c >= kLanes)
      _mm512_storeu_si512(out + c, pairWords(e, o));
    else
      _mm512_mask_storeu_epi32(out + c, __mmask16((1u << (room - c)) - 1u), pairWords(e, o));
  }
}

ZU_BF16_TARGET PairRows roundBandToPairs(const ConvRows& j, int pairs, int y0, int y1) {
  const int k = j.kernel, off = 1 - k / 2;
  const int cols = j.width + k - 1;
  std::vector<uint32_t>& words = memoryOf(j).pairBand;
  const size_t need = pairBandWords(pairs, j.width, k, y1 - y0);
  if (words.size() < need) words.resize(need);
  const PairRows p{words.data(), pairRowStride(j.width), y1 - y0 + k - 1};
  for (int pr = 0; pr < pairs; ++pr)
    for (int r = 0; r < p.rows; ++r) {
      const size_t at = size_t(y0 + off + r) * j.inGeo.stride + size_t(off);
      const uint16_t* even = j.in + size_t(2 * pr) * j.inGeo.plane + at;
      roundRowToPairs(even, even + j.inGeo.plane, p.words + (size_t(pr) * p.rows + r) * p.stride, cols,
                      int(p.stride));
    }
  return p;
}

// The output vectors of a chunk: vector v covers pixels x[v] .. x[v] + 15 of row y[v].
template <int XV>
struct ChunkSpots {
  int y[XV];
  int x[XV];
};

// XV output vectors of CB channels of a block starting at channel c0 of it, for a kernel K wide:
// CB x XV sums in registers. Unless Across (the vectors may lie in different rows), they follow
// each other along one row, and the loads address them from one pointer. A wide pass (CB x XV + XV
// input vectors fill the registers) holds a tap's XV input vectors and broadcasts each weight pair
// once for them; a narrow pass with many vectors holds the tap's CB weight pairs and loads each
// input vector once for them.
template <int CB, int XV, bool Across, int K>
ZU_BF16_TARGET inline void pairChunk(const ConvRows& j, const PackedBlock& b, int c0, const PairView& p,
                                     const ChunkSpots<XV>& at) {
  constexpr bool kHoldWeights = CB * XV + CB + 1 <= 32 && CB < XV;
  constexpr int k = K, taps = K * K;
  __m512 acc[XV][CB];
#pragma GCC unroll 16
  for (int c = 0; c < CB; ++c) {
    const __m512 bias = _mm512_set1_ps(b.bias[c0 + c]);
#pragma GCC unroll 8
    for (int v = 0; v < XV; ++v) acc[v][c] = bias;
  }
  for (int pr = 0; pr < b.cinPad / 2; ++pr)
#pragma GCC unroll 3
    for (int ky = 0; ky < k; ++ky) {
      const uint32_t* row[XV];
#pragma GCC unroll 8
      for (int v = 0; v < XV; ++v)
        row[v] = Across || v == 0
                     ? p.words + size_t(pr) * p.plane + size_t(at.y[v] - p.row0 + ky) * p.stride + size_t(at.x[v])
                     : row[0] + v * kLanes;
      if (ky == k - 1) {
        // The next output row reads the row below: ask for the words of it this chunk covers now. A
        // chunk reads rows of every input pair at once, more streams than the processor's own
        // prefetcher follows, and a layer of 16 pairs lost up to a fifth of its time to the misses.
#pragma GCC unroll 8
        for (int v = 0; v < XV; ++v) _mm_prefetch(reinterpret_cast<const char*>(row[v] + p.stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(row[XV - 1] + p.stride + kLanes), _MM_HINT_T0);
      }
#pragma GCC unroll 3
      for (int kx = 0; kx < k; ++kx) {
        const uint32_t* wt = b.bf16Pairs + (size_t(pr) * taps + ky * k + kx) * size_t(b.size) + c0;
        if constexpr (kHoldWeights) {
          __m512bh w[CB];
#pragma GCC unroll 8
          for (int c = 0; c < CB; ++c) w[c] = reinterpret_cast<__m512bh>(_mm512_set1_epi32(int(wt[c])));
#pragma GCC unroll 8
          for (int v = 0; v < XV; ++v) {
            const __m512bh in = reinterpret_cast<__m512bh>(_mm512_loadu_si512(row[v] + kx));
#pragma GCC unroll 8
            for (int c = 0; c < CB; ++c) acc[v][c] = _mm512_dpbf16_ps(acc[v][c], in, w[c]);
          }
        } else {
          __m512bh in[XV];
#pragma GCC unroll 8
          for (int v = 0; v < XV; ++v) in[v] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(row[v] + kx));
#pragma GCC unroll 16
          for (int c = 0; c < CB; ++c) {
            const __m512bh w = reinterpret_cast<__m512bh>(_mm512_set1_epi32(int(wt[c])));
#pragma GCC unroll 8
            for (int v = 0; v < XV; ++v) acc[v][c] = _mm512_dpbf16_ps(acc[v][c], in[v], w);
          }
        }
      }
    }
  // The job's fields in locals: a store through the output could otherwise be one into the job,
  // and each would be read again after every store.
  const size_t plane = j.outGeo.plane, stride = j.outGeo.stride;
  const int width = j.width;
  if (j.relu) {
    const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int v = 0; v < XV; ++v)
#pragma GCC unroll 16
      for (int c = 0; c < CB; ++c) acc[v][c] = _mm512_max_ps(acc[v][c], zero);
  }
  // blocks and passes of pair planes start on even channels
  uint32_t* const pairsOut = j.outPairs != nullptr ? j.outPairs + size_t((b.co + c0) / 2) * plane : nullptr;
  uint16_t* const halvesOut = j.out != nullptr ? j.out + size_t(b.co + c0) * plane : nullptr;
#pragma GCC unroll 8
  for (int v = 0; v < XV; ++v) {
    const int left = width - at.x[v];
    const __mmask16 mask = left >= kLanes ? __mmask16(0xffff) : __mmask16((1u << left) - 1u);
    const size_t pixel = size_t(at.y[v] + 1) * stride + size_t(at.x[v]);  // before the row's lead
    if constexpr (CB % 2 == 0) {
      if (pairsOut != nullptr) {
#pragma GCC unroll 8
        for (int q = 0; q < CB / 2; ++q)
          _mm512_mask_storeu_epi32(pairsOut + q * plane + kPairLead + pixel, mask,
                                   pairWords(acc[v][2 * q], acc[v][2 * q + 1]));
        continue;
      }
    }
#pragma GCC unroll 16
    for (int c = 0; c < CB; ++c)
      _mm256_mask_storeu_epi16(halvesOut + c * plane + 1 + pixel, mask,
                               _mm512_cvtps_ph(acc[v][c], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
}

// The most output vectors a chunk of CB channels takes: 24 sums in registers, at most 8 vectors.
constexpr int widestChunk(int cb) { return cb >= 8 ? 3 : 24 / cb < 8 ? 24 / cb : 8; }

// Rows [y0, y1) of CB channels (at most 8) in chunks of up to widestChunk(CB) vectors. A run of
// vectors is cut into the fewest chunks that hold it, of sizes that differ by at most one (13
// vectors of 8 channels as 3 + 3 + 3 + 2 + 2), so no chunk computes columns past a row's last
// vector and a single-vector chunk, whose weights feed one dot product each, is left only to runs
// of one. Each row is a run of its own, except rows of one vector (the 8- and 16-pixel layers),
// which make one run of the band, its chunks going on across row ends. (Across the ends of rows of
// two or more vectors, chunks measured no faster than the rows' own chunks, or slower.)
template <int CB, int K>
ZU_BF16_TARGET void pairPass(const ConvRows& j, const PackedBlock& b, int c0, const PairView& p, int y0, int y1) {
  constexpr int kWidest = widestChunk(CB);
  const int perRow = (j.width + kLanes - 1) / kLanes;
  // count vectors in row order from the first of row y
  const auto run = [&](int y, int count, auto across) {
    constexpr bool kAcross = decltype(across)::value;
    const int chunks = (count + kWidest - 1) / kWidest;
    for (int n = 0, i = 0; n < chunks; ++n) {
      const int xv = count / chunks + (n < count % chunks ? 1 : 0);
      withChunkWidth<kWidest>(xv, [&](auto width) {
        constexpr int XV = decltype(width)::value;
        ChunkSpots<XV> at;
        for (int v = 0; v < XV; ++v) {
          at.y[v] = y + (i + v) / perRow;
          at.x[v] = (i + v) % perRow * kLanes;
        }
        pairChunk<CB, XV, kAcross, K>(j, b, c0, p, at);
      });
      i += xv;
    }
  };
  if (perRow == 1) return run(y0, y1 - y0, std::true_type{});
  for (int y = y0; y < y1; ++y) run(y, perRow, std::false_type{});
}

// The bfloat16 road with the output channels in the lanes, for jobs holding pair pixel planes: as
// the float road's channel-lane kernel, each tap is one dot product of an input word (a pixel's two
// channels) broadcast with a vector of 16 channels' weight pairs.
#define ZU_PAIR_LANES_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,fma,f16c")))

// P pixels from column x of output row y for NB blocks of 16 channels, over every input pair, its
// kernel rows and columns in order (bf16ReferenceRows' order). The word of pair pr, tap (ky, kx) is
// at in.words + pr * in.plane + (y - in.row0 + ky) * in.stride + (x + kx) * PS (PS 1 for pair
// planes, a pair pixel's words for pair pixels). The sums after ReLU go to out rounded to bfloat16
// pairs: pixel x + p, block b's eight words at out + (x + p) * pixelStep + b * 8.
template <int NB, int P, int PS>
ZU_PAIR_LANES_TARGET inline void pairLaneChunk(const PairView& in, const uint32_t* const* w, const float* const* bias,
                                               int pairs, int y, int x, bool relu, uint32_t* out, size_t pixelStep) {
  __m512 acc[NB][P];
  lanes::startSums(acc, bias);
  const uint32_t* base = in.words + size_t(y - in.row0) * in.stride + size_t(x) * PS;
  for (int pr = 0; pr < pairs; ++pr) {
    const uint32_t* rows = base + size_t(pr) * in.plane;
    const size_t wAt = size_t(pr) * lanes::kTaps * kLanes;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
      const float* src = reinterpret_cast<const float*>(rows + size_t(ky) * in.stride);
      // a pair plane's rows of every input pair are more streams than the processor prefetches
      if constexpr (PS == 1) _mm_prefetch(reinterpret_cast<const char*>(src + 2 * kLanes), _MM_HINT_T0);
      const lanes::TapRow<P, PS> taps(src);
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        __m512bh wv[NB];
#pragma GCC unroll 2
        for (int b = 0; b < NB; ++b)
          wv[b] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w[b] + wAt + size_t(ky * 3 + kx) * kLanes));
#pragma GCC unroll 28
        for (int p = 0; p < P; ++p) {
          const __m512 v = taps[kx + p];
#pragma GCC unroll 2
          for (int b = 0; b < NB; ++b) acc[b][p] = _mm512_dpbf16_ps(acc[b][p], reinterpret_cast<__m512bh>(v), wv[b]);
        }
      }
    }
  }
  lanes::reluSums(acc, relu);
#pragma GCC unroll 28
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
    for (int b = 0; b < NB; ++b)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(x + p) * pixelStep + size_t(b) * 8),
                          reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(acc[b][p])));
}

// Pixels [x, x + valid) (valid at most 16) of a row of finished pixels (16 words each) to NB * 8
// pair planes: out is the output row's first pixel in the first pair, pairs `plane` apart.
template <int NB>
ZU_PAIR_LANES_TARGET void storePairRow(const uint32_t* row, int x, int valid, uint32_t* out, size_t plane) {
  const __mmask16 mask = __mmask16((1u << valid) - 1u);
  __m512 r[16];
  for (int p = 0; p < 16; ++p) r[p] = _mm512_loadu_ps(reinterpret_cast<const float*>(row + size_t(x + p) * 16));
  lanes::transpose16(r);
  // a part-filled last vector stops at the row's end: the border lies past it
  for (int q = 0; q < NB * 8; ++q)
    _mm512_mask_storeu_epi32(out + size_t(q) * plane + size_t(x), mask, _mm512_castps_si512(r[q]));
}

// Rows [y0, y1) of NB blocks of 16 channels, PS as in pairLaneChunk: to pair pixels straight from
// the chunks, to pair planes through a row of finished pixels that goes out 16 pixels at a time.
template <int NB, int PS>
ZU_PAIR_LANES_TARGET void pairLanePass(const ConvRows& j, const PackedBlock* blocks, const PairView& in, int y0,
                                       int y1, uint32_t* row) {
  constexpr int kWidest = lanes::kSums / NB;
  const uint32_t* w[NB];
  const float* bias[NB];
  for (int b = 0; b < NB; ++b) w[b] = blocks[b].bf16Pairs, bias[b] = blocks[b].bias;
  const int pairs = blocks[0].cinPad / 2;
  const size_t pair0 = size_t(blocks[0].co / 2);
  for (int y = y0; y < y1; ++y) {
    uint32_t* out = row;
    size_t pixelStep = 16;
    if (j.outPairPixels != nullptr) {
      out = j.outPairPixels + size_t(y + 1) * j.outGeo.stride + kPixelChannels / 2 + pair0;
      pixelStep = kPixelChannels / 2;
    }
    uint32_t* planes = j.outPairs != nullptr
                           ? j.outPairs + pair0 * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + kPairLead
                           : nullptr;
    int stored = 0;
    lanes::forEachChunk<kWidest>(j.width, [&](int x, auto pixels) {
      constexpr int kPixels = decltype(pixels)::value;
      pairLaneChunk<NB, kPixels, PS>(in, w, bias, pairs, y, x, j.relu, out, pixelStep);
      if (planes == nullptr) return;
      for (; stored + kLanes <= x + kPixels; stored += kLanes)
        storePairRow<NB>(row, stored, kLanes, planes, j.outGeo.plane);
    });
    if (planes != nullptr && stored < j.width) storePairRow<NB>(row, stored, j.width - stored, planes, j.outGeo.plane);
  }
}

// Every block in passes of two blocks (then one). The job writes pairs (pair pixels or planes).
template <int PS>
ZU_PAIR_LANES_TARGET void pairLanePasses(const ConvRows& j, const PackedBlock* blocks, size_t count, const PairView& in,
                                         int y0, int y1) {
  KernelMemory& m = memoryOf(j);
  reserveFloatLanes(m, blocks[0].cinPad, j.width, y1 - y0);
  uint32_t* row = reinterpret_cast<uint32_t*>(m.laneRow.data());
  size_t i = 0;
  for (; i + 2 <= count; i += 2) pairLanePass<2, PS>(j, blocks + i, in, y0, y1, row);
  if (i < count) pairLanePass<1, PS>(j, blocks + i, in, y0, y1, row);
}

ZU_BF16_TARGET void convLayerRowsBf16(const ConvRows& j, const PackedBlock* blocks, size_t count, int y0, int y1) {
  if (count == 0) return;
  const bool pairPixels = j.inPairPixels != nullptr || j.outPairPixels != nullptr;
  if (pairPixels && j.out != nullptr) throw std::runtime_error(kPixelsNeedLanes);
  // output row y, tap (ky, kx) reads pixel row y + ky of the pixels (plane row y + ky)
  if (j.inPairPixels != nullptr)
    return pairLanePasses<kPixelChannels / 2>(j, blocks, count, PairView{j.inPairPixels, 1, j.inGeo.stride, 0}, y0, y1);
  PairView p;
  if (j.inPairs != nullptr) {
    // pixel (y, x) of a pair plane is word x + kPairLead of row y + 1, and a 3x3 kernel reads it at
    // kx = ky = 1, a 1x1 kernel at kx = ky = 0
    const int off = 1 - j.kernel / 2;
    p = PairView{j.inPairs + kPairLead - 1 + off, j.inGeo.plane, j.inGeo.stride, -off};
  } else {
    const PairRows band = roundBandToPairs(j, blocks[0].cinPad / 2, y0, y1);
    p = PairView{band.words, size_t(band.rows) * band.stride, band.stride, y0};
  }
  if (pairPixels) return pairLanePasses<1>(j, blocks, count, p, y0, y1);
  for (size_t i = 0; i < count; ++i) {
    const PackedBlock& b = blocks[i];
    // Passes of 8 channels, as on the float road; the kernel's size is known to the compiler.
    forEachPass<8>(b.size, [&](int c0, auto width) {
      constexpr int CB = decltype(width)::value;
      if (j.kernel == 3)
        pairPass<CB, 3>(j, b, c0, p, y0, y1);
      else
        pairPass<CB, 1>(j, b, c0, p, y0, y1);
    });
  }
}

}  // namespace

LayerConvKernel bf16DotConv() {
  static const bool has = __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return has ? &convLayerRowsBf16 : nullptr;
}

void halvesToPairs(const uint16_t* even, const uint16_t* odd, uint32_t* out, int n) {
  if (bf16DotConv() == nullptr) throw std::runtime_error(kPairsNeedBf16);
  roundRowToPairs(even, odd, out, n, n);
}

size_t pairBandWords(int pairs, int width, int kernel, int rows) {
  return bf16DotConv() == nullptr ? 0 : size_t(pairs) * size_t(rows + kernel - 1) * pairRowStride(width);
}

}  // namespace zu::conv

#else

namespace zu::conv {
LayerConvKernel bf16DotConv() { return nullptr; }
void halvesToPairs(const uint16_t*, const uint16_t*, uint32_t*, int) {
  throw std::runtime_error(kPairsNeedBf16);
}
size_t pairBandWords(int, int, int, int) { return 0; }
}  // namespace zu::conv

#endif
