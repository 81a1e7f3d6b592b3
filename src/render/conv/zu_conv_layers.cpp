// Packing of the m4b layers into half blocks, and the planes they read and write.
#include "render/conv/zu_conv_layers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/zu_half.h"

namespace zu::conv {
namespace {

constexpr size_t kSlack = 128;  // halves after the last plane: vector loads may run past a row
// Widest column strip of one convolution pass.
constexpr int kStripColumns = 112;

// Wide planes go in column strips, so the input rows a strip reads stay in the first-level cache
// from one output row to the next: the width of every strip of a plane w wide (the last may be
// narrower), a multiple of `grain` columns so no strip ends in a part-filled vector before the last.
int stripWidth(int w, int grain) {
  const int strips = (w + kStripColumns - 1) / kStripColumns;
  return ((w + strips - 1) / strips + grain - 1) / grain * grain;
}
// The float and bfloat16 kernels' grain, which their working memory is sized for.
constexpr int kFloatGrain = 16;

}  // namespace

void* allocatePlaneBytes(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  constexpr size_t kLine = 64;  // planes start on a cache line, as the pair planes' rows rely on
  if (bytes < kHuge) {
    if (void* p = std::aligned_alloc(kLine, (bytes + kLine - 1) / kLine * kLine)) return p;
    throw std::bad_alloc();
  }
  const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the planes work the same
#endif
  return p;
}

void Planes::allocate(int c, int height, int width) {
  channels = c;
  h = height;
  w = width;
  geo.stride = size_t(width) + 2;
  geo.plane = (size_t(height) + 2) * geo.stride;
  data.assign(size_t(c) * geo.plane + kSlack, 0);
  pairs = false;
  pixels = false;
}

void Planes::allocatePairs(int c, int height, int width) {
  if (c % 2 != 0) throw std::runtime_error("zu_conv: pair planes need an even channel count");
  channels = c;
  h = height;
  w = width;
  geo.stride = (kPairLead + size_t(width) + 1 + 15) / 16 * 16;
  geo.plane = (size_t(height) + 2) * geo.stride;
  data.assign(2 * (size_t(c / 2) * geo.plane + kSlack), 0);
  pairs = true;
  pixels = false;
}

void Planes::allocatePixels(int height, int width) {
  channels = kPixelChannels;
  h = height;
  w = width;
  pairs = false;
  pixels = true;
  geo.stride = (size_t(width) + 2) * pixelValues();
  geo.plane = 1;
  data.assign(2 * ((size_t(height) + 2) * geo.stride + kSlack), 0);
}

void Planes::allocatePairPixels(int height, int width) {
  allocatePixels(height, width);
  pairs = true;
  geo.stride = (size_t(width) + 2) * pixelValues();
}

void Planes::copyPlane(int c, float* out) const {
  if (pixels) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out[size_t(y) * w + x] =
            pairs ? bf16ToFloat(uint16_t(pairPixelWord(c / 2, y, x) >> (c % 2 == 0 ? 0 : 16))) : pixel(c, y, x);
    return;
  }
  if (pairs) {
    const int shift = c % 2 == 0 ? 0 : 16;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = bf16ToFloat(uint16_t(pairWord(c / 2, y, x) >> shift));
    return;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = half::toFloat(at(c, y, x));
}

void Planes::storeRow(int p, int y, const uint16_t* even, const uint16_t* odd) {
  if (pixels) throw std::logic_error("zu_conv: rows of halves are not stored into float pixel planes");
  if (pairs) return halvesToPairs(even, odd, &pairWord(p, y, 0), w);
  std::memcpy(&at(2 * p, y, 0), even, size_t(w) * sizeof(uint16_t));
  if (odd != nullptr) std::memcpy(&at(2 * p + 1, y, 0), odd, size_t(w) * sizeof(uint16_t));
}

void Planes::copyColumns(const Planes& from, int fromX, int toX, int width, int y0, int y1) {
  if (pixels) {
    for (int y = y0; y < y1; ++y)
      std::memcpy(pixelWords() + pixelAt(y, toX), from.pixelWords() + from.pixelAt(y, fromX),
                  size_t(width) * pixelValues() * sizeof(uint32_t));
    return;
  }
  // A pair plane's word holds two channels, so both forms copy whole elements of their planes.
  for (int c = 0; c < (pairs ? channels / 2 : channels); ++c)
    for (int y = y0; y < y1; ++y) {
      if (pairs)
        std::memcpy(&pairWord(c, y, toX), &from.pairWord(c, y, fromX), size_t(width) * sizeof(uint32_t));
      else
        std::memcpy(&at(c, y, toX), from.row(c, y) + fromX, size_t(width) * sizeof(uint16_t));
    }
}

std::vector<int> blockSizes(int cout) {
  std::vector<int> sizes(size_t(cout / 16), 16);
  int r = cout % 16;
  if (r >= 8) sizes.push_back(8), r -= 8;
  sizes.insert(sizes.end(), size_t(r / 4), 4);
  r %= 4;
  if (r == 3 || r == 2) sizes.push_back(r);
  if (r == 1) {
    if (sizes.empty()) throw std::runtime_error("zu_conv: a layer of one output channel cannot be blocked");
    // The last block and the one channel left become blocks of 8, 4, 3 and 2 that sum to them.
    int last = sizes.back() + 1;
    sizes.pop_back();
    for (int size : {8, 4}) {
      if (last - size >= 5) sizes.push_back(size), last -= size;
    }
    sizes.push_back(3);
    sizes.push_back(2);
  }
  return sizes;
}

std::string packingMessage(const std::string& name, size_t needWeights, size_t needBias, size_t haveWeights,
                           size_t haveBias) {
  return "zu_conv: layer " + name + " needs " + std::to_string(needWeights) + " weights / " + std::to_string(needBias) +
         " bias but the graph supplies " + std::to_string(haveWeights) + " weights / " + std::to_string(haveBias) +
         " bias — refusing to pack (graph is not the m4b this kernel implements)";
}

ConvLayer packConvPair(const LayerSpec& spec, const Tensor& weightA, const Tensor& biasA, const Tensor& weightB,
                       const Tensor& biasB, int coutA) {
  const int k2 = spec.kernel * spec.kernel;
  const int coutB = spec.cout - coutA;
  const size_t needA = size_t(coutA) * spec.cin * k2, needB = size_t(coutB) * spec.cin * k2;
  if (weightA.count() + weightB.count() != needA + needB || biasA.count() + biasB.count() != size_t(spec.cout) ||
      weightA.count() != needA || biasA.count() != size_t(coutA))
    throw std::runtime_error(packingMessage(spec.name, needA + needB, size_t(spec.cout),
                                            weightA.count() + weightB.count(), biasA.count() + biasB.count()));
  ConvLayer L;
  L.name = spec.name;
  L.h = spec.h, L.w = spec.w, L.cin = spec.cin, L.cinPad = spec.cinPad, L.cout = spec.cout;
  L.kernel = spec.kernel;
  L.relu = spec.relu;
  auto weightOf = [&](int co, int ci, int tap) {
    return co < coutA ? weightA.data[(size_t(co) * spec.cin + ci) * k2 + tap]
                      : weightB.data[(size_t(co - coutA) * spec.cin + ci) * k2 + tap];
  };
  L.bias.resize(size_t(spec.cout));
  for (int co = 0; co < spec.cout; ++co) L.bias[size_t(co)] = co < coutA ? biasA.data[co] : biasB.data[co - coutA];
  const std::vector<int> sizes = blockSizes(spec.cout);
  L.weights.assign(size_t(spec.cinPad) * k2 * spec.cout, 0);
  std::vector<size_t> offsets;
  size_t at = 0;
  int co0 = 0;
  for (int size : sizes) {
    offsets.push_back(at);
    for (int ci = 0; ci < spec.cin; ++ci)
      for (int tap = 0; tap < k2; ++tap)
        for (int c = 0; c < size; ++c)
          L.weights[at + (size_t(ci) * k2 + tap) * size + c] = half::fromFloat(weightOf(co0 + c, ci, tap));
    at += size_t(spec.cinPad) * k2 * size;
    co0 += size;
  }
  // The same weights as bfloat16 pairs (channels 2p and 2p + 1 in one word) for the dot-product road.
  const bool paired = spec.cinPad % 2 == 0;
  if (paired) {
    L.bf16Pairs.resize(L.weights.size() / 2);
    for (size_t b = 0; b < sizes.size(); ++b) {
      const uint16_t* w = L.weights.data() + offsets[b];
      uint32_t* pairs = L.bf16Pairs.data() + offsets[b] / 2;
      const size_t size = size_t(sizes[b]);
      for (int p = 0; p < spec.cinPad / 2; ++p)
        for (int tap = 0; tap < k2; ++tap)
          for (size_t c = 0; c < size; ++c) {
            const uint16_t even = w[(size_t(2 * p) * k2 + tap) * size + c];
            const uint16_t odd = w[(size_t(2 * p + 1) * k2 + tap) * size + c];
            pairs[(size_t(p) * k2 + tap) * size + c] = uint32_t(bf16Bits(half::toFloat(even))) |
                                                       uint32_t(bf16Bits(half::toFloat(odd))) << 16;
          }
    }
  }
  // Widened once here, so the float kernels' many calls per render do not widen them again.
  L.floats.resize(L.weights.size());
  for (size_t i = 0; i < L.weights.size(); ++i) L.floats[i] = half::toFloat(L.weights[i]);
  if (halfKernelReadsDoubledWeights()) {
    L.doubledHalves.resize(L.weights.size());
    for (size_t i = 0; i < L.weights.size(); ++i) L.doubledHalves[i] = uint32_t(L.weights[i]) * 0x10001u;
  }
  co0 = 0;
  for (size_t b = 0; b < sizes.size(); ++b) {
    L.blocks.push_back(PackedBlock{L.weights.data() + offsets[b], L.bias.data() + co0, co0, sizes[b], spec.cinPad,
                                   paired ? L.bf16Pairs.data() + offsets[b] / 2 : nullptr,
                                   L.floats.data() + offsets[b], spec.cin,
                                   L.doubledHalves.empty() ? nullptr : L.doubledHalves.data() + offsets[b]});
    co0 += sizes[b];
  }
  return L;
}

ConvLayer packConv(const LayerSpec& spec, const Tensor& weight, const Tensor& bias) {
  const size_t needW = size_t(spec.cout) * spec.cin * spec.kernel * spec.kernel;
  if (weight.count() != needW || bias.count() != size_t(spec.cout))
    throw std::runtime_error(packingMessage(spec.name, needW, size_t(spec.cout), weight.count(), bias.count()));
  static const Tensor none;
  return packConvPair(spec, weight, bias, none, none, spec.cout);
}

void ConvLayer::runBlocks(const Planes& in, int inChannel, Planes& out, int outChannel, int y0, int y1, int x0,
                          int x1, size_t b0, size_t b1, KernelMemory* memory) const {
  // A pair holds two channels of one pass: written as pairs, every block must be of an even size
  // (its passes are then too).
  const auto evenBlocks = [&] {
    return std::all_of(blocks.begin(), blocks.end(), [](const PackedBlock& b) { return b.size % 2 == 0; });
  };
  if ((in.pairs || out.pairs) &&
      (!bf16Runs(blocks.data(), blocks.size()) || (in.pairs && inChannel % 2 != 0) ||
       (out.pairs && (outChannel % 2 != 0 || !evenBlocks()))))
    throw std::runtime_error("zu_conv: " + name + " cannot run on bfloat16 pair planes here");
  // Pixel planes hold every channel of a pixel: read whole by a layer of that many inputs, written
  // whole by all the blocks of a layer of that many outputs; float pixels where the float road's
  // channel-lane kernel runs the layer, pair pixels where the bfloat16 road's does (which writes
  // pairs).
  const auto runs = [&](const Planes& p) {
    return p.pairs ? pairLanesRun(blocks.data(), blocks.size(), kernel)
                   : floatLanesRun(blocks.data(), blocks.size(), kernel);
  };
  const bool pixelsIn =
      in.pixels && inChannel == 0 && cinPad == in.channels && runs(in) && (!in.pairs || out.pairs);
  const bool pixelsOut =
      out.pixels && outChannel == 0 && cout == out.channels && b0 == 0 && b1 == blocks.size() && runs(out);
  if (in.pixels != pixelsIn || out.pixels != pixelsOut)
    throw std::runtime_error("zu_conv: " + name + " cannot run on pixel planes here");
  // A strip's edge columns read their real neighbours.
  const int strip = stripWidth(x1 - x0, stripGrain());
  for (int x = x0; x < x1; x += strip) {
    const int width = std::min(strip, x1 - x);
    ConvRows job{nullptr, in.geo, nullptr, out.geo, width, kernel, relu};
    job.memory = memory;
    if (in.pixels && in.pairs)
      job.inPairPixels = in.pixelWords() + size_t(x) * in.pixelValues();
    else if (in.pixels)
      job.inPixels = in.pixelData() + size_t(x) * in.pixelValues();
    else if (in.pairs)
      job.inPairs = in.pairPlane(inChannel / 2) + x;
    else
      job.in = in.plane(inChannel) + x;
    if (out.pixels && out.pairs)
      job.outPairPixels = out.pixelWords() + size_t(x) * out.pixelValues();
    else if (out.pixels)
      job.outPixels = out.pixelData() + size_t(x) * out.pixelValues();
    else if (out.pairs)
      job.outPairs = out.pairPlane(outChannel / 2) + x;
    else
      job.out = out.plane(outChannel) + x;
    convLayerRows(job, blocks.data() + b0, b1 - b0, y0, y1);
  }
}

void ConvLayer::reserve(KernelMemory& memory, int rows) const {
  reserveLayerRows(memory, blocks.data(), blocks.size(), std::min(stripWidth(w, kFloatGrain), w), kernel, rows);
}

}  // namespace zu::conv
