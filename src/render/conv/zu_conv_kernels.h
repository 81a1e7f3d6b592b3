// Kernels of the native convolution backend: a fused "same" convolution + bias (+ ReLU) over
// half-precision planes for one block of 2 to 16 output channels, and the basis GEMM. Halves
// in memory, float arithmetic (one fused multiply-add per tap, in the order bias, input channel,
// kernel row, kernel column), halves out, rounded to nearest even.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace zu::conv {

// Half planes with a one-pixel zero border: pixel (c, y, x) at c * plane + (y + 1) * stride + x + 1.
struct PlaneGeometry {
  size_t stride = 0;
  size_t plane = 0;
};

// Working memory of the kernels on one thread. Its owner sizes it ahead for every job it will run
// (reserveLayerRows, reserveBasisGemm) and hands it to the kernels, so a warm render allocates
// nothing, whichever thread runs which band. A job without one uses memory of its thread, grown to
// what the job needs.
struct KernelMemory {
  std::vector<uint32_t> pairBand;  // a band's input rows rounded to bfloat16 pairs
  std::vector<float> gemmRows;     // the GEMM's rows widened to floats
  std::vector<float> gemmSums;     // the GEMM's sums of a block of columns between passes over it
  std::vector<float> laneBand;     // a band's input rows widened to floats (the channel-lane kernel)
  std::vector<float> laneRow;      // a row of finished pixels, channels along it (the same kernel)
};
KernelMemory& threadKernelMemory();

// Columns of the basis GEMM's block: its sums of four rows stay in the thread's memory (16 KB).
constexpr size_t kGemmBlockColumns = 1024;

// Words before pixel 0 of a pair plane's row (the last of them its zero border): rows of a multiple
// of 16 words then start their pixels on a cache line, so each vector of sums fills one line
// rather than straddling two.
constexpr size_t kPairLead = 16;

// One convolution over whole rows: input planes (cinPad of them, the padding ones zero), output
// planes, the width of both, the kernel size (1 or 3) and whether ReLU follows.
// On the bfloat16 road either side may instead be planes of channel pairs (inPairs, outPairs set
// and in, out null): 32-bit words holding channel 2p in the low and 2p + 1 in the high half as
// bfloat16, with the geometry counted in words and a one-pixel zero border, but with pixel (y, x)
// at word (y + 1) * stride + x + kPairLead. A layer that reads pairs skips rounding its input, and
// one that writes them stores each sum rounded once.
struct ConvRows {
  const uint16_t* in;
  PlaneGeometry inGeo;
  uint16_t* out;
  PlaneGeometry outGeo;
  int width;
  int kernel;
  bool relu;
  const uint32_t* inPairs = nullptr;
  uint32_t* outPairs = nullptr;
  KernelMemory* memory = nullptr;  // null: the memory of the running thread
  // On the float road either side may instead be float pixel planes (inPixels, outPixels set and
  // in, out null): kPixelChannels channels of a pixel side by side as floats, each a half's value,
  // pixel (y, x) channel c at (y + 1) * stride + (x + 1) * kPixelChannels + c with geo.stride
  // counted in floats and a one-pixel zero border. Only the channel-lane kernel reads and writes them.
  const float* inPixels = nullptr;
  float* outPixels = nullptr;
  // On the bfloat16 road, pair pixel planes: the same with the kPixelChannels / 2 bfloat16 pair
  // words of a pixel side by side (geo.stride counted in words), read and written by the bfloat16
  // road's channel-lane kernel, which writes what a pair plane of the same sums would hold.
  const uint32_t* inPairPixels = nullptr;
  uint32_t* outPairPixels = nullptr;
};
// Channels of a float pixel plane's pixel.
constexpr int kPixelChannels = 32;
inline KernelMemory& memoryOf(const ConvRows& job) { return job.memory ? *job.memory : threadKernelMemory(); }

// A block of `size` (16, 8, 4, 3 or 2) output channels starting at channel `co`: weights laid out as
// [cinPad][kernel * kernel][size] halves, and size float biases. For the bfloat16 road the same
// weights also come as pairs of input channels, [cinPad / 2][kernel * kernel][size] 32-bit words
// holding channel 2p in the low and 2p + 1 in the high half (null when cinPad is odd).
struct PackedBlock {
  const uint16_t* weights;
  const float* bias;
  int co;
  int size;
  int cinPad;
  const uint32_t* bf16Pairs = nullptr;
  const float* floats = nullptr;  // the weights widened to floats, same layout (the float kernels read these)
  int cin = 0;                     // input channels with weights; those up to cinPad are zero (0: none are)
  // The weights as 32-bit words holding the half twice, same layout (the x86-64 half kernel reads
  // these; null where it does not run).
  const uint32_t* doubledHalves = nullptr;
  // The input channels a sum needs: the float kernels and their reference skip the zero padding.
  int weighted() const { return cin > 0 ? cin : cinPad; }
};

// The bfloat16 nearest to x (ties to even), as its 16 bits; x is finite.
inline uint16_t bf16Bits(float x) {
  uint32_t u;
  __builtin_memcpy(&u, &x, 4);
  return uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}
inline float bf16ToFloat(uint16_t b) {
  const uint32_t u = uint32_t(b) << 16;
  float x;
  __builtin_memcpy(&x, &u, 4);
  return x;
}

// The width of a kernel's next pass over a block with `left` channels still to do: the widest of
// 16, 8, 4, 3 and 2 that is at most `widest` and leaves no single channel behind.
inline int passWidth(int left, int widest) {
  for (int w : {16, 8, 4}) {
    if (w <= widest && left >= w) return w;
  }
  return left >= 3 ? 3 : 2;
}

// A kernel's passes over a block of `size` channels: pass(c0, std::integral_constant<int, W>{}) for
// each, W = passWidth(channels left, Widest) (Widest 4 or 8), so the kernel instantiates each width.
template <int Widest, class Pass>
inline void forEachPass(int size, const Pass& pass) {
  static_assert(Widest == 4 || Widest == 8, "passes of up to 4 or 8 channels");
  for (int c0 = 0, width = 0; c0 < size; c0 += width) {
    width = passWidth(size - c0, Widest);
    if constexpr (Widest == 8) {
      if (width == 8) {
        pass(c0, std::integral_constant<int, 8>{});
        continue;
      }
    }
    if (width == 4)
      pass(c0, std::integral_constant<int, 4>{});
    else if (width == 3)
      pass(c0, std::integral_constant<int, 3>{});
    else
      pass(c0, std::integral_constant<int, 2>{});
  }
}

// f(std::integral_constant<int, XV>{}) for a chunk of xv vectors, xv in [1, Max]: the kernels
// instantiate each chunk width up to their widest.
template <int Max, class F>
inline void withChunkWidth(int xv, const F& f) {
  if constexpr (Max > 1) {
    if (xv == Max) return f(std::integral_constant<int, Max>{});
    return withChunkWidth<Max - 1>(xv, f);
  } else {
    f(std::integral_constant<int, 1>{});
  }
}

// The arithmetic roads of the convolution kernels; one is in effect for the whole process.
//   Float: halves widened to float, one fused multiply-add per tap (the reference's sums).
//   Bf16: inputs and weights rounded to bfloat16, each pair of input channels multiplied and added
//     to float sums by the processor's dot-product instruction (AVX512_BF16).
//   Half: sums kept in halves (AVX512-FP16 on x86-64, FP16 on Arm).
enum class Arithmetic { Float, Bf16, Half };
inline constexpr Arithmetic kArithmeticRoads[] = {Arithmetic::Float, Arithmetic::Bf16, Arithmetic::Half};
const char* arithmeticName(Arithmetic road);  // "float", "bf16", "fp16"
// Multiply-adds a vector instruction of the road does per float lane of the same width: a bfloat16
// dot product does two, and a vector holds twice as many halves as floats.
inline int multiplyAddsPerFloatLane(Arithmetic road) { return road == Arithmetic::Float ? 1 : 2; }
bool arithmeticAvailable(Arithmetic road);
// The road a request names: "float", "bf16" or "fp16", or "auto" (null and empty mean auto) for
// the default, the first this processor has of fp16, bf16 and float. Throws for any other value,
// naming the allowed ones, and for a road the processor lacks.
Arithmetic parseArithmetic(const char* request);
// The road in effect (at start: auto) and the switch to another (throws when it is missing).
Arithmetic arithmetic();
void setArithmetic(Arithmetic road);

// Output rows [y0, y1) of every block of a layer, on the road in effect.
void convLayerRows(const ConvRows& job, const PackedBlock* blocks, size_t count, int y0, int y1);
// Grows memory to what convLayerRows needs for a band of `rows` rows of these blocks, `width`
// columns wide, on every road (the road may change between renders).
void reserveLayerRows(KernelMemory& memory, const PackedBlock* blocks, size_t count, int width, int kernel, int rows);
// Whether convLayerRows runs these blocks on the bfloat16 kernel (the road in effect is bf16,
// the processor has it and the input channels pair up): only then may a job hold pair planes.
bool bf16Runs(const PackedBlock* blocks, size_t count);
// Output rows [y0, y1) of one block's channels, on the half road when it is in effect, else in
// float arithmetic through the dispatched kernel.
void convBlockRows(const ConvRows& job, const PackedBlock& block, int y0, int y1);

// The half-arithmetic kernel of this processor (AVX512-FP16 on x86-64), or null when it has none.
// Its sums are kept in halves, so it differs from the float reference by a few half steps.
using HalfConvKernel = void (*)(const ConvRows& job, const PackedBlock& block, int y0, int y1);
HalfConvKernel halfArithmeticConv();
// Scalar reference of the half road for one block: the sum starts at the bias rounded to a half
// and takes each input channel's, kernel row's and column's product in one fused multiply-add
// rounded to a half; ReLU turns what is not positive into +0.
void halfReferenceRows(const ConvRows& job, const PackedBlock& block, int y0, int y1);
// Whether that kernel reads the blocks' doubledHalves (so packing must make them).
bool halfKernelReadsDoubledWeights();
// Columns of one vector of that kernel (0 when the processor has none).
int halfKernelLanes();
// Column strips of a layer are cut at multiples of this many columns: one vector of the road in
// effect, at least 16.
int stripGrain();

// The bfloat16 dot-product kernel of this processor (AVX512_BF16), or null when it has none. It
// runs every block of a layer over rows [y0, y1), rounding the input rows to bfloat16 pairs once
// for all of them; blocks need bf16Pairs. Its sums are the ones bf16ReferenceRows gives.
using LayerConvKernel = void (*)(const ConvRows& job, const PackedBlock* blocks, size_t count, int y0, int y1);
LayerConvKernel bf16DotConv();
// Words of a band of `rows` output rows rounded to bfloat16 pairs by the bfloat16 kernel (0 when
// the processor has none).
size_t pairBandWords(int pairs, int width, int kernel, int rows);
// The refusal of pair planes off the bf16 road, where no kernel reads or writes them.
inline constexpr const char* kPairsNeedBf16 = "zu_conv: bfloat16 pair planes need the bf16 road";
// n halves of two channels rounded to n bfloat16 pair words, as the bfloat16 kernel rounds its
// input (odd null: a zero channel). Throws kPairsNeedBf16 off the bf16 road.
void halvesToPairs(const uint16_t* even, const uint16_t* odd, uint32_t* out, int n);
// Scalar reference of the bfloat16 road for one block: the float sum starts at the bias and, for
// each pair of input channels, kernel row and column, adds the odd channel's product and then the
// even one's (each product of two bfloat16 values is exact in float).
void bf16ReferenceRows(const ConvRows& job, const PackedBlock& block, int y0, int y1);

// The float road's kernel with output channels in the lanes (x86-64 AVX-512), or null when the
// processor has none: each tap multiplies an input pixel, broadcast, with 16 channels' weights, in
// the reference's order, so its outputs are the reference's bits. It runs a layer of a 3 x 3 kernel
// whose blocks are all of 16 channels (see floatLanesRun) over rows [y0, y1), widening the band's
// input rows to floats once for all of them.
LayerConvKernel floatLaneConv();
// Whether convLayerRows runs these blocks on that kernel: the float kernels are in effect, the
// processor has it, the kernel is 3 x 3 and every block holds 16 channels. Only then may a job hold
// float pixel planes (of kPixelChannels channels: a layer of that many inputs reads them, a layer
// of that many outputs writes them).
bool floatLanesRun(const PackedBlock* blocks, size_t count, int kernel);
// Whether the bfloat16 road's channel-lane kernel (x86-64 AVX512_BF16) runs these blocks on a job
// holding pair pixel planes: the bfloat16 kernel runs them, the kernel is 3 x 3 and every block
// holds 16 channels. Only then may a job hold them, and a job reading them writes pairs.
bool pairLanesRun(const PackedBlock* blocks, size_t count, int kernel);
// The refusal of pixel planes where no channel-lane kernel runs them.
inline constexpr const char* kPixelsNeedLanes = "zu_conv: pixel planes need a kernel with the channels in the lanes";
// Grows memory to what that kernel needs for a band of `rows` rows of `inputs` channels, `width`
// columns wide (nothing when the processor has none).
void reserveFloatLanes(KernelMemory& memory, int inputs, int width, int rows);

// out[r][c] = half(sum_k a[r][k] * basis[k][c]) for rows r < rows (a multiple of 4), columns
// [c0, c1); a is rows x depth halves, basis depth x cols halves, out rows x cols halves.
void basisGemm(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
               uint16_t* out, KernelMemory& memory);
// Grows memory to what basisGemm needs for `rows` rows of `depth`.
void reserveBasisGemm(KernelMemory& memory, int rows, int depth);

// The side of the crop the director renders: the warp and every stage after it work on planes of
// kCrop x kCrop.
constexpr int kCrop = 512;
constexpr size_t kPlane512 = size_t(kCrop) * kCrop;

// Where output coordinate o of the 8x bilinear upsampling (half-pixel, edge-clamped) of 64 values
// reads: values i0 and i1, with weights 1 - f and f.
struct Upsample8Tap {
  int i0, i1;
  float f;
};
inline Upsample8Tap upsample8Tap(int o) {
  float s = (float(o) + 0.5f) / 8.0f - 0.5f;
  s = s < 0.0f ? 0.0f : s > 63.0f ? 63.0f : s;
  const int i0 = int(s);
  return Upsample8Tap{i0, i0 + 1 < 63 ? i0 + 1 : 63, s - float(i0)};
}

// Rows [y0, y1) of the 8x upsampling of the 64 x 64 occlusion plane: occ512 (512 x 512 halves).
void occ512Rows(const float* occ, int y0, int y1, uint16_t* occ512);
// Rows [y0, y1) of the source P (3 x 512 x 512, widened to floats) sampled bilinearly (border
// padding, align_corners 0) at the 8x-upsampled 64 x 64 grid: warped (3 x 512 x 512 halves). A grid
// value that is not a number samples the first row or column.
void warpRows(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped);

// Rows [y0, y1) (of 32) of the keypoint heat planes: pixel (y, x) of plane k (of `keypoints`), at
// out[k * plane + y * stride + x], is exp(-50 |p - s|^2) - exp(-50 |p - d|^2) rounded to a half,
// p the position at (y, x) of grid32 (32 x 32, x and y interleaved), s and d the keypoint's first
// two values in ks[3k..] and kd[3k..]. Each target's exponential is its own (within a unit in the
// last place of std::exp's), so a heat may differ from the reference's by a half step.
void keypointHeatRows(const float* grid32, const float* ks, const float* kd, int keypoints, int y0, int y1,
                      uint16_t* out, size_t plane, size_t stride);

// The 2 x 2 max pooling of one plane of halves: output row y, column x (outH x outW) is the largest
// of input rows 2y, 2y + 1, columns 2x, 2x + 1, taken as std::max takes it (the earlier of two that
// compare equal), rows inStride and outStride halves apart.
void maxPool2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int outH, int outW);
// The 2x nearest-neighbour upsampling of one plane of halves: input (y, x) (inH x inW) to output
// rows 2y, 2y + 1, columns 2x, 2x + 1.
void upsample2Plane(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int inH, int inW);

// The mask planes whose softmax weights the warp grid's displacements.
constexpr int kMaskChannels = 22;
// Rows [y0, y1) (of 64) of the warp grid: at each pixel the softmax over the kMaskChannels planes of
// `mask` (halves; pixel (y, x) of plane c at mask[c * plane + y * stride + x]) weights the
// displacements dispX, dispY (one per plane), and the weighted sums are added to grid64 (64 x 64,
// x and y interleaved) into gridX and gridY (64 x 64 each).
void maskGridRows(const uint16_t* mask, size_t plane, size_t stride, const float* dispX, const float* dispY,
                  const float* grid64, int y0, int y1, float* gridX, float* gridY);

// The kernels of one compiled target, for tests that compare every target with the reference.
struct Kernels {
  const char* target;
  bool fusedMultiplyAdd;  // the target's multiply-add is fused (then it gives the reference's bits)
  void (*convBlockRows)(const ConvRows& job, const PackedBlock& block, int y0, int y1);
  void (*basisGemm)(const uint16_t* a, int rows, int depth, const uint16_t* basis, size_t cols, size_t c0, size_t c1,
                    uint16_t* out, KernelMemory& memory);
  // The warp's two stages; every target gives the reference's bits (no multiply-add is fused).
  void (*occ512Rows)(const float* occ, int y0, int y1, uint16_t* occ512);
  void (*warpRows)(const float* P, const float* gridX, const float* gridY, int y0, int y1, uint16_t* warped);
  // The grid's softmax; its exponential is the target's own (within a unit in the last place of
  // the reference's std::exp), so the grid agrees with the reference to a few float steps.
  void (*maskGridRows)(const uint16_t* mask, size_t plane, size_t stride, const float* dispX, const float* dispY,
                       const float* grid64, int y0, int y1, float* gridX, float* gridY);
  void (*keypointHeatRows)(const float* grid32, const float* ks, const float* kd, int keypoints, int y0, int y1,
                           uint16_t* out, size_t plane, size_t stride);
  // The pooling and upsampling of the first phase; every target gives the reference's bits.
  void (*maxPool2Plane)(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int outH, int outW);
  void (*upsample2Plane)(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride, int inH, int inW);
};
const Kernels& dispatchedKernels();
const Kernels& scalarKernels();

}  // namespace zu::conv
