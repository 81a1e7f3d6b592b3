// Convolution layers of the m4b network: the layer table, weight packing into halves for output-
// channel blocks of 16, 8, 4, 3 and 2, and half planes with a zero border that layers read and write.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_model.h"

namespace zu::conv {

// Bytes for planes (released with std::free); throws std::bad_alloc when there are none.
void* allocatePlaneBytes(size_t bytes);

// Memory of the planes: blocks of 2 MiB and more start on a 2 MiB boundary and ask the kernel for
// huge pages, so a layer that reads dozens of planes at once does not run out of address
// translations (each plane is a separate stream several pages apart); smaller ones start on a
// cache line.
template <class T>
struct PlaneAllocator {
  using value_type = T;
  PlaneAllocator() = default;
  template <class U>
  PlaneAllocator(const PlaneAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocatePlaneBytes(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const PlaneAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const PlaneAllocator<U>&) const noexcept { return false; }
};

// channels planes of h x w halves with a one-pixel zero border (and slack after the last plane
// for vector loads that run past a row's end). The border is never written.
// Allocated as pairs, the same channels are bfloat16 pairs of channels (see ConvRows): channels / 2
// planes of 32-bit words, geo counted in words, which only the bfloat16 kernel reads and writes.
// Allocated as float pixels, the kPixelChannels channels of a pixel lie side by side as floats
// (see ConvRows), geo.stride counted in floats, which only the channel-lane kernel reads and writes;
// as pair pixels (pairs and pixels both set), its bfloat16 pair words lie side by side.
struct Planes {
  int channels = 0, h = 0, w = 0;
  bool pairs = false;
  bool pixels = false;
  PlaneGeometry geo;
  std::vector<uint16_t, PlaneAllocator<uint16_t>> data;

  void allocate(int channels, int h, int w);
  // channels (even) as bfloat16 pairs, rows of a multiple of 16 words.
  void allocatePairs(int channels, int h, int w);
  // kPixelChannels channels as float pixels, or as pair pixels.
  void allocatePixels(int h, int w);
  void allocatePairPixels(int h, int w);
  // Values (floats or pair words) of a pixel of pixel planes.
  size_t pixelValues() const { return pairs ? kPixelChannels / 2 : kPixelChannels; }
  // Where pixel (y, x) of pixel planes starts in pixelData() or pixelWords(), and its channel c
  // of float pixels, its pair p of pair pixels.
  size_t pixelAt(int y, int x) const { return size_t(y + 1) * geo.stride + size_t(x + 1) * pixelValues(); }
  float& pixel(int c, int y, int x) { return pixelData()[pixelAt(y, x) + size_t(c)]; }
  float pixel(int c, int y, int x) const { return pixelData()[pixelAt(y, x) + size_t(c)]; }
  uint32_t& pairPixelWord(int p, int y, int x) { return pixelWords()[pixelAt(y, x) + size_t(p)]; }
  uint32_t pairPixelWord(int p, int y, int x) const { return pixelWords()[pixelAt(y, x) + size_t(p)]; }
  float* pixelData() { return reinterpret_cast<float*>(data.data()); }
  const float* pixelData() const { return reinterpret_cast<const float*>(data.data()); }
  uint32_t* pixelWords() { return reinterpret_cast<uint32_t*>(data.data()); }
  const uint32_t* pixelWords() const { return reinterpret_cast<const uint32_t*>(data.data()); }
  // The word of pixel (y, x) of pair plane p (channels 2p and 2p + 1).
  uint32_t& pairWord(int p, int y, int x) {
    return pairPlane(p)[size_t(y + 1) * geo.stride + size_t(int(kPairLead) + x)];
  }
  const uint32_t& pairWord(int p, int y, int x) const {
    return pairPlane(p)[size_t(y + 1) * geo.stride + size_t(int(kPairLead) + x)];
  }
  uint32_t* pairPlane(int p) { return reinterpret_cast<uint32_t*>(data.data()) + size_t(p) * geo.plane; }
  const uint32_t* pairPlane(int p) const {
    return reinterpret_cast<const uint32_t*>(data.data()) + size_t(p) * geo.plane;
  }
  uint16_t* plane(int c) { return data.data() + size_t(c) * geo.plane; }
  const uint16_t* plane(int c) const { return data.data() + size_t(c) * geo.plane; }
  // Pixel (c, y, x).
  uint16_t& at(int c, int y, int x) { return data[size_t(c) * geo.plane + size_t(y + 1) * geo.stride + size_t(x + 1)]; }
  uint16_t at(int c, int y, int x) const {
    return data[size_t(c) * geo.plane + size_t(y + 1) * geo.stride + size_t(x + 1)];
  }
  // The first interior pixel of row y of plane c.
  const uint16_t* row(int c, int y) const { return plane(c) + size_t(y + 1) * geo.stride + 1; }
  // Plane c's interior copied out as floats, row after row (h x w values); pairs too.
  void copyPlane(int c, float* out) const;
  // Interior row y of channels 2p and 2p + 1 from halves: copied, or on pair planes rounded to a
  // bfloat16 pair (odd null: a zero channel, as is the last one of an odd count).
  void storeRow(int p, int y, const uint16_t* even, const uint16_t* odd);
  // Columns [fromX, fromX + width) of rows [y0, y1) of every channel of `from` (of the same
  // channels and form) into columns [toX, toX + width) of the same rows here.
  void copyColumns(const Planes& from, int fromX, int toX, int width, int y0, int y1);
};

struct ConvLayer {
  std::string name;
  int h = 0, w = 0;
  int cin = 0, cinPad = 0, cout = 0;
  int kernel = 3;
  bool relu = true;
  std::vector<uint16_t> weights;  // blocks one after another, each [cinPad][kernel^2][block size]
  std::vector<float> bias;
  std::vector<float> floats;         // the weights widened to floats, for the float kernels
  std::vector<uint32_t> bf16Pairs;  // the weights as bfloat16 pairs of input channels, block by block
  std::vector<uint32_t> doubledHalves;  // each weight twice in a word, for the x86-64 half kernel
  std::vector<PackedBlock> blocks;  // weight, bias and pair pointers into the vectors above

  // Rows [y0, y1) of every output channel: input planes (first channel inChannel of in), output
  // planes (first channel outChannel of out). Pairs on either side need the bfloat16 road and
  // even first channels, and pairs out output blocks of even sizes.
  // The kernels work in memory (null: the running thread's own).
  void run(const Planes& in, int inChannel, Planes& out, int outChannel, int y0, int y1,
           KernelMemory* memory = nullptr) const {
    runColumns(in, inChannel, out, outChannel, y0, y1, 0, w, memory);
  }
  // The same over output columns [x0, x1) only (their edge columns read their real neighbours).
  void runColumns(const Planes& in, int inChannel, Planes& out, int outChannel, int y0, int y1, int x0, int x1,
                  KernelMemory* memory) const {
    runBlocks(in, inChannel, out, outChannel, y0, y1, x0, x1, 0, blocks.size(), memory);
  }
  // Every row and column of share `part` of `parts` of the output blocks (by index), so that a
  // plane of few rows can still be spread over threads.
  void runBlockShare(const Planes& in, int inChannel, Planes& out, int outChannel, int part, int parts,
                     KernelMemory* memory) const {
    runBlocks(in, inChannel, out, outChannel, 0, h, 0, w, blocks.size() * size_t(part) / size_t(parts),
              blocks.size() * size_t(part + 1) / size_t(parts), memory);
  }
  // Grows memory to what a run of up to `rows` rows needs.
  void reserve(KernelMemory& memory, int rows) const;

  // Multiply-adds of one run over the whole plane (the padded input channels excluded).
  double multiplyAdds() const { return double(h) * w * cin * cout * kernel * kernel; }

 private:
  // Rows [y0, y1) and columns [x0, x1) of blocks [b0, b1).
  void runBlocks(const Planes& in, int inChannel, Planes& out, int outChannel, int y0, int y1, int x0, int x1,
                 size_t b0, size_t b1, KernelMemory* memory) const;
};

// Output-channel block sizes: sixteens, an eight, fours, then a three or two (a remainder of one
// splits the last block so that no block holds a single channel).
std::vector<int> blockSizes(int cout);

// One layer's spec: the name in messages, the geometry and the initializers it reads.
struct LayerSpec {
  const char* name;
  int h, w, cin, cinPad, cout, kernel;
  bool relu;
};

// Packs weights (cout x cin x k x k, in graph order) and bias into the layer; throws the packing
// refusal when the counts differ from the layer description `spec`.
ConvLayer packConv(const LayerSpec& spec, const Tensor& weight, const Tensor& bias);
// The same for a layer whose output channels come from two heads packed together.
ConvLayer packConvPair(const LayerSpec& spec, const Tensor& weightA, const Tensor& biasA, const Tensor& weightB,
                       const Tensor& biasB, int coutA);

// The packing refusal for a tensor pair whose counts differ from the ones a layer needs.
std::string packingMessage(const std::string& name, size_t needWeights, size_t needBias, size_t haveWeights,
                           size_t haveBias);

}  // namespace zu::conv
