// The float road's channel-lane kernel (output channels in the lanes, x86-64 AVX-512) against the
// scalar reference: the same bits over layers of 16-channel blocks, from and to half planes and
// float pixel planes, and float pixel planes refused where that kernel does not run.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zu_half.h"
#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_layers.h"

namespace zu::conv {
namespace {

struct LaneCase {
  int cin, cinPad, cout, h, w;
  bool relu;
};

// A packed 3 x 3 layer of the case's shape with normal weights and biases, and normal input halves
// (the padding channels zero).
struct LaneLayer {
  ConvLayer layer;
  Planes in;
  LaneLayer(const LaneCase& c, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Tensor weight, bias;
    weight.data.resize(size_t(c.cout) * c.cin * 9);
    for (float& v : weight.data) v = normal(rng) / std::sqrt(float(c.cin * 9));
    bias.data.resize(size_t(c.cout));
    for (float& v : bias.data) v = 0.1f * normal(rng);
    layer = packConv(LayerSpec{"case", c.h, c.w, c.cin, c.cinPad, c.cout, 3, c.relu}, weight, bias);
    in.allocate(c.cinPad, c.h, c.w);
    for (int ch = 0; ch < c.cin; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) in.at(ch, y, x) = half::fromFloat(normal(rng));
  }
  // The scalar reference's output planes.
  Planes reference() const {
    Planes out;
    out.allocate(layer.cout, layer.h, layer.w);
    const ConvRows job{in.plane(0), in.geo, out.plane(0), out.geo, layer.w, 3, layer.relu};
    for (const PackedBlock& b : layer.blocks) scalarKernels().convBlockRows(job, b, 0, layer.h);
    return out;
  }
};

// Every channel of every pixel of got (halves or float pixels) against the reference's halves, as
// values (bit for bit: a half and the float holding it are the same number, and a sum of +0 and
// -0 differ in sign, which the comparison of the halves' bits keeps).
void expectTheReference(const Planes& got, const Planes& expected) {
  int differ = 0;
  for (int c = 0; c < expected.channels; ++c)
    for (int y = 0; y < expected.h; ++y)
      for (int x = 0; x < expected.w; ++x) {
        const uint16_t want = expected.at(c, y, x);
        const uint16_t have = got.pixels ? half::fromFloat(got.pixel(c, y, x)) : got.at(c, y, x);
        if (got.pixels && half::toFloat(have) != got.pixel(c, y, x)) ++differ;  // not a half's value
        if (have != want) ++differ;
      }
  EXPECT_EQ(differ, 0);
}

// The border of a plane of either form stays zero: the next layer reads it as padding.
void expectZeroBorder(const Planes& p) {
  int written = 0;
  for (int c = 0; c < p.channels; ++c)
    for (int y = -1; y <= p.h; ++y)
      for (int x = -1; x <= p.w; ++x) {
        if (y >= 0 && y < p.h && x >= 0 && x < p.w) continue;
        written += p.pixels ? p.pixel(c, y, x) != 0.0f : p.at(c, y, x) != 0;
      }
  EXPECT_EQ(written, 0);
}

// Runs on the float road (the processor's default may be another), restoring the road after.
class FloatRoad {
 public:
  FloatRoad() { setArithmetic(Arithmetic::Float); }
  ~FloatRoad() { setArithmetic(before_); }

 private:
  Arithmetic before_ = arithmetic();
};

class ConvLanes : public ::testing::TestWithParam<LaneCase> {
 protected:
  void SetUp() override {
    if (floatLaneConv() == nullptr) GTEST_SKIP() << "this processor has no channel-lane kernel (AVX-512)";
  }
  FloatRoad road_;
};

// Through ConvLayer::run on half planes, in two row ranges (one starting inside the plane) and at a
// width of one or two column strips, with part-filled last vectors of pixels.
TEST_P(ConvLanes, GiveTheReferenceBitsOnHalfPlanes) {
  const LaneCase c = GetParam();
  std::mt19937 rng(uint32_t(c.cin * 37 + c.cout * 5 + c.w));
  const LaneLayer L(c, rng);
  ASSERT_TRUE(floatLanesRun(L.layer.blocks.data(), L.layer.blocks.size(), 3));
  Planes got;
  got.allocate(c.cout, c.h, c.w);
  L.layer.run(L.in, 0, got, 0, 0, c.h / 2);
  L.layer.run(L.in, 0, got, 0, c.h / 2, c.h);
  expectTheReference(got, L.reference());
  expectZeroBorder(got);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvLanes,
                         ::testing::Values(LaneCase{32, 32, 32, 5, 208, true},   // tile1: two strips
                                           LaneCase{7, 8, 32, 6, 80, true},      // tile0: padded inputs
                                           LaneCase{96, 96, 96, 4, 32, true},    // e0: three passes of two blocks
                                           LaneCase{48, 48, 48, 3, 37, false},   // a block left over, part vectors
                                           LaneCase{144, 144, 192, 8, 8, true},  // e2: rows narrower than a vector
                                           LaneCase{16, 16, 16, 4, 53, false}),  // one block alone
                         [](const ::testing::TestParamInfo<LaneCase>& i) {
                           const LaneCase& c = i.param;
                           return "cin" + std::to_string(c.cin) + "_cout" + std::to_string(c.cout) + "_w" +
                                  std::to_string(c.w);
                         });

// The tile chain's float pixels: tile0 writes them from halves, tile1 reads and writes them, tile2
// reads them and writes halves, each giving the reference's bits for the same values; the columns
// of a tile shared with its neighbour (two column ranges of one band) too, and a layer of three
// blocks reading them. Pixel planes copy columns whole.
TEST(ConvLanePixels, CarryTheTileChainInFloats) {
  if (floatLaneConv() == nullptr) GTEST_SKIP() << "this processor has no channel-lane kernel (AVX-512)";
  const FloatRoad road;
  const int h = 6, w = 208;
  std::mt19937 rng(11);
  const LaneLayer first(LaneCase{7, 8, 32, h, w, true}, rng);
  const LaneLayer middle(LaneCase{32, 32, 32, h, w, true}, rng);

  Planes a;
  a.allocatePixels(h, w);
  first.layer.run(first.in, 0, a, 0, 0, h / 2);
  first.layer.run(first.in, 0, a, 0, h / 2, h);
  expectTheReference(a, first.reference());
  expectZeroBorder(a);

  // a's values as halves are what the reference of the next layers reads
  LaneLayer next = middle;
  for (int c = 0; c < 32; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) next.in.at(c, y, x) = half::fromFloat(a.pixel(c, y, x));
  const Planes expected = next.reference();

  Planes pixelsOut, halvesOut;
  pixelsOut.allocatePixels(h, w);
  halvesOut.allocate(32, h, w);
  next.layer.runColumns(a, 0, pixelsOut, 0, 0, h, 0, 16, nullptr);
  next.layer.runColumns(a, 0, pixelsOut, 0, 0, h, 48, w, nullptr);
  Planes shared;
  shared.allocatePixels(h, 32);
  Planes whole;
  whole.allocatePixels(h, w);
  next.layer.run(a, 0, whole, 0, 0, h);
  shared.copyColumns(whole, 16, 0, 32, 0, h);
  pixelsOut.copyColumns(shared, 0, 16, 32, 0, h);
  expectTheReference(pixelsOut, expected);
  expectTheReference(whole, expected);
  expectZeroBorder(pixelsOut);

  next.layer.run(a, 0, halvesOut, 0, h / 2, h);
  next.layer.run(a, 0, halvesOut, 0, 0, h / 2);
  expectTheReference(halvesOut, expected);
  expectZeroBorder(halvesOut);

  // three blocks from float pixels: the last runs alone, its sums filling every register
  LaneLayer wider(LaneCase{32, 32, 48, h, w, false}, rng);
  wider.in = next.in;
  Planes out48;
  out48.allocate(48, h, w);
  wider.layer.run(a, 0, out48, 0, 0, h);
  expectTheReference(out48, wider.reference());
  expectZeroBorder(out48);
}

// Float pixels go only where the channel-lane kernel runs the layer: not into a layer whose blocks
// are not all of 16 channels, nor into one of another channel count, nor on the bfloat16 road.
TEST(ConvLanePixels, AreRefusedWhereTheLaneKernelDoesNotRun) {
  if (floatLaneConv() == nullptr) GTEST_SKIP() << "this processor has no channel-lane kernel (AVX-512)";
  const FloatRoad road;
  const int h = 4, w = 40;
  std::mt19937 rng(3);
  const LaneLayer blocks24(LaneCase{32, 32, 24, h, w, true}, rng);  // blocks of 16 and 8
  const LaneLayer to16(LaneCase{32, 32, 16, h, w, true}, rng);      // 16 channels are no float pixel
  Planes pixels, pixelsIn, halves;
  pixels.allocatePixels(h, w);
  pixelsIn.allocatePixels(h, w);
  halves.allocate(32, h, w);
  const auto refused = [](const auto& run) {
    try {
      run();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("ran");
  };
  const std::string message = "zu_conv: case cannot run on pixel planes here";
  EXPECT_EQ(refused([&] { blocks24.layer.run(pixelsIn, 0, halves, 0, 0, h); }), message);
  EXPECT_EQ(refused([&] { to16.layer.run(blocks24.in, 0, pixels, 0, 0, h); }), message);
  EXPECT_EQ(refused([&] { to16.layer.run(pixelsIn, 0, pixels, 0, 0, h); }), message);

  // the kernels' own entry refuses a job holding them off that kernel
  Planes out;
  out.allocate(24, h, w);
  ConvRows job{nullptr, pixelsIn.geo, out.plane(0), out.geo, w, 3, true};
  job.inPixels = pixelsIn.pixelData();
  EXPECT_EQ(refused([&] { convLayerRows(job, blocks24.layer.blocks.data(), blocks24.layer.blocks.size(), 0, h); }),
            std::string(kPixelsNeedLanes));

  // pair pixels are pairs, refused as such on the float road
  Planes pairPixels;
  pairPixels.allocatePairPixels(h, w);
  const LaneLayer tile(LaneCase{32, 32, 32, h, w, true}, rng);
  const std::string pairsOffBf16 = "zu_conv: case cannot run on bfloat16 pair planes here";
  EXPECT_EQ(refused([&] { tile.layer.run(pairPixels, 0, halves, 0, 0, h); }), pairsOffBf16);
  EXPECT_EQ(refused([&] { tile.layer.run(tile.in, 0, pairPixels, 0, 0, h); }), pairsOffBf16);

  if (bf16DotConv() != nullptr) {
    // float pixels on the bfloat16 road, and pair pixels read into halves
    setArithmetic(Arithmetic::Bf16);
    EXPECT_EQ(refused([&] { tile.layer.run(pixelsIn, 0, pixels, 0, 0, h); }), message);
    EXPECT_EQ(refused([&] { tile.layer.run(pairPixels, 0, halves, 0, 0, h); }), message);
  }
}

// Value (c, y, x) of pair planes or pair pixels as the word holding it.
uint32_t pairWordOf(const Planes& p, int pair, int y, int x) {
  return p.pixels ? p.pairPixelWord(pair, y, x) : p.pairWord(pair, y, x);
}

// Two pair planes of either form hold the same words, and the pixels' border stays zero.
void expectSameWords(const Planes& got, const Planes& expected) {
  int differ = 0;
  for (int pr = 0; pr < expected.channels / 2; ++pr)
    for (int y = 0; y < expected.h; ++y)
      for (int x = 0; x < expected.w; ++x) differ += pairWordOf(got, pr, y, x) != pairWordOf(expected, pr, y, x);
  EXPECT_EQ(differ, 0);
  int border = 0;
  for (int pr = 0; pr < got.channels / 2; ++pr)
    for (int y = -1; y <= got.h; ++y)
      for (int x = -1; x <= got.w; ++x)
        if (y < 0 || y == got.h || x < 0 || x == got.w) border += pairWordOf(got, pr, y, x) != 0;
  EXPECT_EQ(border, 0);
}

// On the bfloat16 road the tile chain's pair pixels hold the words pair planes of the same layers
// hold (the bfloat16 kernel's, which are its reference's): tile0 writes them from halves and from
// pair planes, tile1 reads and writes them (over the columns a tile shares with its neighbour too),
// tile2 reads them into pair planes, at widths of whole and part-filled vectors, and so does a
// layer of three blocks.
TEST(ConvLanePairPixels, CarryTheBf16TileChain) {
  if (bf16DotConv() == nullptr || floatLaneConv() == nullptr)
    GTEST_SKIP() << "this processor has no bfloat16 channel-lane kernel (AVX512_BF16)";
  const Arithmetic before = arithmetic();
  setArithmetic(Arithmetic::Bf16);
  const int h = 6, w = 208;
  std::mt19937 rng(13);
  const LaneLayer first(LaneCase{7, 8, 32, h, w, true}, rng);
  Planes firstPairs, firstPixels, firstFromPairs, inPairs;
  firstPairs.allocatePairs(32, h, w);
  firstPixels.allocatePairPixels(h, w);
  firstFromPairs.allocatePairPixels(h, w);
  inPairs.allocatePairs(8, h, w);
  for (int p = 0; p < 4; ++p)
    for (int y = 0; y < h; ++y) inPairs.storeRow(p, y, first.in.row(2 * p, y), first.in.row(2 * p + 1, y));
  first.layer.run(first.in, 0, firstPairs, 0, 0, h);
  first.layer.run(first.in, 0, firstPixels, 0, 0, h / 2);
  first.layer.run(first.in, 0, firstPixels, 0, h / 2, h);
  first.layer.run(inPairs, 0, firstFromPairs, 0, 0, h);
  expectSameWords(firstPixels, firstPairs);
  expectSameWords(firstFromPairs, firstPairs);

  const LaneLayer middle(LaneCase{32, 32, 32, h, w, true}, rng);
  Planes expected, pixelsOut, shared, whole, planesOut;
  expected.allocatePairs(32, h, w);
  pixelsOut.allocatePairPixels(h, w);
  shared.allocatePairPixels(h, 32);
  whole.allocatePairPixels(h, w);
  planesOut.allocatePairs(32, h, w);
  middle.layer.run(firstPairs, 0, expected, 0, 0, h);
  middle.layer.runColumns(firstPixels, 0, pixelsOut, 0, 0, h, 0, 16, nullptr);
  middle.layer.runColumns(firstPixels, 0, pixelsOut, 0, 0, h, 48, w, nullptr);
  middle.layer.run(firstPixels, 0, whole, 0, 0, h);
  shared.copyColumns(whole, 16, 0, 32, 0, h);
  pixelsOut.copyColumns(shared, 0, 16, 32, 0, h);
  middle.layer.run(firstPixels, 0, planesOut, 0, h / 2, h);
  middle.layer.run(firstPixels, 0, planesOut, 0, 0, h / 2);
  expectSameWords(whole, expected);
  expectSameWords(pixelsOut, expected);
  expectSameWords(planesOut, expected);

  // rows of part-filled vectors: pair planes out stop at the row's end
  const int w37 = 37;
  const LaneLayer first37(LaneCase{7, 8, 32, h, w37, true}, rng), middle37(LaneCase{32, 32, 32, h, w37, true}, rng);
  Planes pairs37, pixels37, want37, got37;
  pairs37.allocatePairs(32, h, w37);
  pixels37.allocatePairPixels(h, w37);
  want37.allocatePairs(32, h, w37);
  got37.allocatePairs(32, h, w37);
  first37.layer.run(first37.in, 0, pairs37, 0, 0, h);
  first37.layer.run(first37.in, 0, pixels37, 0, 0, h);
  expectSameWords(pixels37, pairs37);
  middle37.layer.run(pairs37, 0, want37, 0, 0, h);
  middle37.layer.run(pixels37, 0, got37, 0, 0, h);
  expectSameWords(got37, want37);

  const LaneLayer wider(LaneCase{32, 32, 48, h, w, false}, rng);
  Planes wideExpected, wideGot;
  wideExpected.allocatePairs(48, h, w);
  wideGot.allocatePairs(48, h, w);
  wider.layer.run(firstPairs, 0, wideExpected, 0, 0, h);
  wider.layer.run(firstPixels, 0, wideGot, 0, 0, h);
  setArithmetic(before);
  expectSameWords(wideGot, wideExpected);
}

}  // namespace
}  // namespace zu::conv
