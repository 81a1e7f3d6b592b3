// The convolution backend's kernels on every compiled SIMD target against the scalar reference
// (float arithmetic on halves, rounded to halves at the same points): the same bits where the
// target's multiply-add is fused, within one half step elsewhere.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/zu_half.h"
#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_layers.h"
#include "base/test_simd_targets.h"

namespace zu::conv {
namespace {

// Runs f once per SIMD target that is both compiled and supported here, with dispatch pinned to it.
template <class F>
void forEachTarget(const F& f) {
  int ran = 0;
  zu::test::forEachRunnableTarget([&](const char*) {
    f(dispatchedKernels());
    ::testing::Test::RecordProperty(std::string("target_") + dispatchedKernels().target, "checked");
    ++ran;
  });
  EXPECT_GT(ran, 0);
}

// Difference in half steps (units in the last place) between two finite halves.
int halfSteps(uint16_t a, uint16_t b) {
  const float fa = half::toFloat(a), fb = half::toFloat(b);
  if (fa == fb) return 0;
  auto ordered = [](uint16_t h) { return (h & 0x8000u) ? -int(h & 0x7FFFu) : int(h); };
  return std::abs(ordered(a) - ordered(b));
}

struct ConvCase {
  int cin, cinPad, cout, h, w, kernel;
  bool relu;
};

// Shown by its shape in test listings.
void PrintTo(const ConvCase& c, std::ostream* os) {
  *os << c.cin << "(" << c.cinPad << ")->" << c.cout << " " << c.h << "x" << c.w << " k" << c.kernel
      << (c.relu ? " relu" : "");
}

// A layer of the case's shape with normal weights (scaled by the fan-in) and biases, packed, and
// normal input planes (the padding channels zero), drawn in that order from rng.
struct RandomLayer {
  Tensor weight, bias;  // in graph order
  ConvLayer layer;
  Planes in;
  RandomLayer(const ConvCase& c, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    weight.data.resize(size_t(c.cout) * c.cin * c.kernel * c.kernel);
    for (float& v : weight.data) v = normal(rng) / std::sqrt(float(c.cin * c.kernel * c.kernel));
    bias.data.resize(size_t(c.cout));
    for (float& v : bias.data) v = 0.1f * normal(rng);
    layer = packConv(LayerSpec{"case", c.h, c.w, c.cin, c.cinPad, c.cout, c.kernel, c.relu}, weight, bias);
    in.allocate(c.cinPad, c.h, c.w);
    for (int ch = 0; ch < c.cin; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) in.at(ch, y, x) = half::fromFloat(normal(rng));
  }
};

class ConvKernelTargets : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvKernelTargets, EveryTargetMatchesTheReference) {
  const ConvCase c = GetParam();
  std::mt19937 rng(uint32_t(c.cin * 131 + c.w * 7 + c.kernel));
  const RandomLayer r(c, rng);
  const ConvLayer& L = r.layer;
  const Planes& in = r.in;
  Planes expected;
  expected.allocate(c.cout, c.h, c.w);
  const ConvRows job{in.plane(0), in.geo, expected.plane(0), expected.geo, c.w, c.kernel, c.relu};
  for (const PackedBlock& b : L.blocks) scalarKernels().convBlockRows(job, b, 0, c.h);

  forEachTarget([&](const Kernels& k) {
    Planes got;
    got.allocate(c.cout, c.h, c.w);
    const ConvRows j{in.plane(0), in.geo, got.plane(0), got.geo, c.w, c.kernel, c.relu};
    // Two row ranges, so a range that starts inside the plane is covered.
    for (const PackedBlock& b : L.blocks) {
      k.convBlockRows(j, b, 0, c.h / 2);
      k.convBlockRows(j, b, c.h / 2, c.h);
    }
    const int allowed = k.fusedMultiplyAdd ? 0 : 1;
    int worst = 0;
    for (int ch = 0; ch < c.cout; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) worst = std::max(worst, halfSteps(got.at(ch, y, x), expected.at(ch, y, x)));
    EXPECT_LE(worst, allowed) << k.target;
    EXPECT_EQ(got.data.size(), expected.data.size());
    // The border stays zero on every side: the next layer reads it as padding, and a row's last,
    // part-filled vector must not spill past the row.
    int borderWritten = 0;
    for (int ch = 0; ch < c.cout; ++ch)
      for (int y = -1; y <= c.h; ++y)
        for (int x = -1; x <= c.w; ++x)
          if ((y < 0 || y == c.h || x < 0 || x == c.w) && got.at(ch, y, x) != 0) ++borderWritten;
    EXPECT_EQ(borderWritten, 0) << k.target;
  });
}

// A reduced-precision road's kernel gives its scalar reference's bits over a random layer of the
// case's shape, rows split in two ranges as above, the border untouched; and the reference differs
// from float arithmetic (the road really rounded). runKernel(job, layer, y0, y1) runs every block.
using BlockReference = void (*)(const ConvRows& job, const PackedBlock& block, int y0, int y1);
template <class RunKernel>
void expectKernelMatchesItsReference(const ConvCase& c, const RandomLayer& r, BlockReference reference,
                                     const RunKernel& runKernel, const char* road) {
  const ConvLayer& L = r.layer;
  const Planes& in = r.in;
  Planes expected, viaFloat, got;
  for (Planes* p : {&expected, &viaFloat, &got}) p->allocate(c.cout, c.h, c.w);
  const ConvRows je{in.plane(0), in.geo, expected.plane(0), expected.geo, c.w, c.kernel, c.relu};
  const ConvRows jf{in.plane(0), in.geo, viaFloat.plane(0), viaFloat.geo, c.w, c.kernel, c.relu};
  for (const PackedBlock& b : L.blocks) {
    reference(je, b, 0, c.h);
    scalarKernels().convBlockRows(jf, b, 0, c.h);
  }
  const ConvRows jg{in.plane(0), in.geo, got.plane(0), got.geo, c.w, c.kernel, c.relu};
  runKernel(jg, L, 0, c.h / 2);
  runKernel(jg, L, c.h / 2, c.h);
  EXPECT_EQ(got.data, expected.data);
  EXPECT_NE(expected.data, viaFloat.data) << "the " << road << " reference gave the float sums";
}

// The bfloat16 dot-product kernel.
TEST_P(ConvKernelTargets, Bf16KernelMatchesItsReference) {
  const LayerConvKernel bf16 = bf16DotConv();
  if (bf16 == nullptr) GTEST_SKIP() << "this processor has no bfloat16 dot product (AVX512_BF16)";
  const ConvCase c = GetParam();
  std::mt19937 rng(uint32_t(c.cout * 977 + c.w));
  const RandomLayer r(c, rng);
  ASSERT_NE(r.layer.blocks[0].bf16Pairs, nullptr);
  expectKernelMatchesItsReference(
      c, r, &bf16ReferenceRows,
      [&](const ConvRows& j, const ConvLayer& L, int y0, int y1) { bf16(j, L.blocks.data(), L.blocks.size(), y0, y1); },
      "bfloat16");
}

// The half-arithmetic kernel (every sum rounded to a half after each multiply-add).
TEST_P(ConvKernelTargets, HalfKernelMatchesItsReference) {
  const HalfConvKernel fp16 = halfArithmeticConv();
  if (fp16 == nullptr) GTEST_SKIP() << "this processor has no half-precision arithmetic (AVX512-FP16, Arm FP16)";
  const ConvCase c = GetParam();
  std::mt19937 rng(uint32_t(c.cout * 613 + c.w * 3 + c.kernel));
  const RandomLayer r(c, rng);
  expectKernelMatchesItsReference(
      c, r, &halfReferenceRows,
      [&](const ConvRows& j, const ConvLayer& L, int y0, int y1) {
        for (const PackedBlock& b : L.blocks) fp16(j, b, y0, y1);
      },
      "half");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvKernelTargets,
                         ::testing::Values(ConvCase{85, 88, 96, 4, 32, 1, true},     // pre: 1x1, padded inputs
                                           ConvCase{7, 8, 24, 6, 256, 3, true},      // corr0
                                           ConvCase{24, 24, 12, 5, 37, 3, false},    // odd width
                                           ConvCase{24, 24, 12, 5, 53, 3, false},    // odd width, part of a lone last vector
                                           ConvCase{32, 32, 3, 4, 208, 3, false},    // tile3: one block of 3
                                           ConvCase{48, 48, 23, 3, 64, 3, false},    // mask + occlusion
                                           ConvCase{144, 144, 22, 8, 8, 3, true},    // narrow plane, blocks 16 + 4 + 2
                                           ConvCase{96, 96, 40, 10, 16, 3, true},    // rows of one vector, 16 + 16 + 8
                                           ConvCase{32, 32, 17, 3, 40, 3, true},     // 8 + 4 + 3 + 2, a vector and a half
                                           ConvCase{16, 16, 8, 7, 112, 3, true}),    // a tile strip: 3.5 vectors of 32
                         [](const ::testing::TestParamInfo<ConvCase>& i) {
                           const ConvCase& c = i.param;
                           return "cin" + std::to_string(c.cin) + "_cout" + std::to_string(c.cout) + "_w" +
                                  std::to_string(c.w) + "_k" + std::to_string(c.kernel);
                         });

// The half-arithmetic kernel keeps its sums in halves: each of the K = cinPad x k x k multiply-adds
// and the bias rounds to within u = 2^-11 of a partial sum no larger than |bias| + sum |w x|, so
// it stays within (K + 1) u (|bias| + sum |w x|) of the float reference (plus the reference's
// own final rounding).
TEST(ConvKernelTargets, HalfArithmeticKernelStaysWithinItsRoundingBound) {
  const HalfConvKernel fp16 = halfArithmeticConv();
  if (fp16 == nullptr) GTEST_SKIP() << "this processor has no half-precision arithmetic (AVX512-FP16)";
  const int cin = 32, cout = 12, h = 6, w = 75;
  std::mt19937 rng(21);
  const RandomLayer r(ConvCase{cin, cin, cout, h, w, 3, false}, rng);
  const Tensor &weight = r.weight, &bias = r.bias;
  const ConvLayer& L = r.layer;
  const Planes& in = r.in;
  Planes expected, got;
  expected.allocate(cout, h, w);
  got.allocate(cout, h, w);
  const ConvRows je{in.plane(0), in.geo, expected.plane(0), expected.geo, w, 3, false};
  const ConvRows jg{in.plane(0), in.geo, got.plane(0), got.geo, w, 3, false};
  for (const PackedBlock& b : L.blocks) {
    scalarKernels().convBlockRows(je, b, 0, h);
    fp16(jg, b, 0, h);
  }
  const float u = 1.0f / 2048.0f;
  for (int co = 0; co < cout; ++co)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double magnitude = std::fabs(half::round(bias.data[size_t(co)]));
        for (int ci = 0; ci < cin; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              const int sy = y + ky - 1, sx = x + kx - 1;
              if (sy < 0 || sy >= h || sx < 0 || sx >= w) continue;
              magnitude += std::fabs(half::round(weight.data[(size_t(co) * cin + ci) * 9 + ky * 3 + kx]) *
                                     half::toFloat(in.at(ci, sy, sx)));
            }
        const double bound = (cin * 9 + 2) * u * magnitude;
        EXPECT_LE(std::fabs(half::toFloat(got.at(co, y, x)) - half::toFloat(expected.at(co, y, x))), bound)
            << co << " " << y << " " << x;
      }
}

TEST(ConvKernelTargets, BasisGemmMatchesTheReference) {
  const int rows = 8, depth = 64;
  const size_t cols = 4096 + 40;
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<uint16_t> a(size_t(rows) * depth), basis(size_t(depth) * cols);
  for (uint16_t& v : a) v = half::fromFloat(normal(rng));
  for (uint16_t& v : basis) v = half::fromFloat(0.1f * normal(rng));
  std::vector<uint16_t> expected(size_t(rows) * cols, 0);
  scalarKernels().basisGemm(a.data(), rows, depth, basis.data(), cols, 0, cols, expected.data(), threadKernelMemory());
  forEachTarget([&](const Kernels& k) {
    std::vector<uint16_t> got(expected.size(), 0);
    k.basisGemm(a.data(), rows, depth, basis.data(), cols, 0, 2048, got.data(), threadKernelMemory());
    k.basisGemm(a.data(), rows, depth, basis.data(), cols, 2048, cols, got.data(), threadKernelMemory());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, halfSteps(got[i], expected[i]));
    EXPECT_LE(worst, k.fusedMultiplyAdd ? 0 : 1) << k.target;
  });
}

// The warp and the occlusion upsampling give the reference's bits on every target, over two row
// ranges. The random grid reaches past the image on every side (clamped to its border), and carries
// values that are not numbers or infinite, which sample the image's first row or column or its far
// edge instead of reading outside it. The smooth grid, a face's small motion (a slight turn and a
// shift), has most vectors of samples in one pair of source rows, read as windows rather than
// gathered, and some crossing a row or reaching the image's edge.
TEST(ConvKernelTargets, WarpAndOcclusionMatchTheReference) {
  constexpr int kSide = 512;
  constexpr size_t kPlane = size_t(kSide) * kSide;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> position(-1.25f, 1.25f), value(-1.0f, 1.0f), jitter(-0.004f, 0.004f);
  std::vector<float> randomX(4096), randomY(4096), smoothX(4096), smoothY(4096), occ(4096), P(3 * kPlane);
  for (size_t i = 0; i < 4096; ++i) randomX[i] = position(rng), randomY[i] = position(rng), occ[i] = value(rng);
  for (int gy = 0; gy < 64; ++gy)
    for (int gx = 0; gx < 64; ++gx) {
      const float u = (float(gx) + 0.5f) / 32.0f - 1.0f, v = (float(gy) + 0.5f) / 32.0f - 1.0f;
      smoothX[size_t(gy) * 64 + gx] = 0.999f * u - 0.02f * v + 0.01f + jitter(rng);
      smoothY[size_t(gy) * 64 + gx] = 0.02f * u + 0.999f * v - 0.03f + jitter(rng);
    }
  for (float& v : P) v = value(rng);
  randomX[64 * 5 + 7] = std::nanf("");
  randomY[64 * 30 + 40] = std::nanf("");
  randomX[64 * 50 + 60] = INFINITY;
  randomY[64 * 12 + 2] = -INFINITY;
  std::vector<uint16_t> occRef(kPlane);
  scalarKernels().occ512Rows(occ.data(), 0, kSide, occRef.data());
  for (const auto* grid : {&randomX, &smoothX}) {
    const std::vector<float>& gridX = *grid;
    const std::vector<float>& gridY = grid == &randomX ? randomY : smoothY;
    SCOPED_TRACE(grid == &randomX ? "random grid" : "smooth grid");
    std::vector<uint16_t> warpedRef(3 * kPlane);
    scalarKernels().warpRows(P.data(), gridX.data(), gridY.data(), 0, kSide, warpedRef.data());
    // Every warped value is a blend of image values, also where the grid is not a number.
    for (size_t i = 0; i < warpedRef.size(); ++i) {
      const float v = half::toFloat(warpedRef[i]);
      ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << i << " " << v;
    }
    forEachTarget([&](const Kernels& k) {
      std::vector<uint16_t> warped(3 * kPlane, 1), occ512(kPlane, 1);
      for (const auto& [y0, y1] : {std::pair{0, 203}, std::pair{203, kSide}}) {
        k.warpRows(P.data(), gridX.data(), gridY.data(), y0, y1, warped.data());
        k.occ512Rows(occ.data(), y0, y1, occ512.data());
      }
      EXPECT_EQ(warped, warpedRef) << k.target;
      EXPECT_EQ(occ512, occRef) << k.target;
    });
  }
}

// The warp grid's softmax on every target agrees with the reference to a few float steps (each
// target's exponential is its own), over two row ranges, with logits far apart (one plane taking
// all the weight, the others' exponentials underflowing to zero), all equal, and large positive.
// Rows of the mask sit in planes with a border, as the engine stores them.
TEST(ConvKernelTargets, MaskGridMatchesTheReference) {
  constexpr int kSide = 64;
  constexpr size_t kStride = kSide + 2, kPlane = kStride * (kSide + 2);
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> logit(-6.0f, 6.0f), shift(-0.5f, 0.5f), position(-1.0f, 1.0f);
  std::vector<uint16_t> mask(kMaskChannels * kPlane, half::fromFloat(-1000.0f));  // the border: never read
  const auto at = [&](int c, int y, int x) -> uint16_t& { return mask[c * kPlane + (y + 1) * kStride + x + 1]; };
  for (int c = 0; c < kMaskChannels; ++c)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) at(c, y, x) = half::fromFloat(logit(rng));
  for (int c = 0; c < kMaskChannels; ++c) {
    at(c, 3, 5) = half::fromFloat(c == 7 ? 30000.0f : -30000.0f);
    at(c, 40, 63) = half::fromFloat(1.5f);
    at(c, 63, 0) = half::fromFloat(60000.0f - float(c));
  }
  float dispX[kMaskChannels] = {0.0f}, dispY[kMaskChannels] = {0.0f};
  for (int c = 1; c < kMaskChannels; ++c) dispX[c] = shift(rng), dispY[c] = shift(rng);
  std::vector<float> grid64(2 * 4096);
  for (float& v : grid64) v = position(rng);
  const uint16_t* first = &at(0, 0, 0);
  std::vector<float> refX(4096), refY(4096);
  scalarKernels().maskGridRows(first, kPlane, kStride, dispX, dispY, grid64.data(), 0, kSide, refX.data(), refY.data());
  // The pixel whose plane 7 dominates moves by exactly that plane's displacement.
  EXPECT_EQ(refX[3 * 64 + 5], grid64[2 * (3 * 64 + 5)] + dispX[7]);
  forEachTarget([&](const Kernels& k) {
    std::vector<float> gx(4096, NAN), gy(4096, NAN);
    for (const auto& [y0, y1] : {std::pair{0, 29}, std::pair{29, kSide}})
      k.maskGridRows(first, kPlane, kStride, dispX, dispY, grid64.data(), y0, y1, gx.data(), gy.data());
    float worst = 0.0f;
    for (size_t i = 0; i < 4096; ++i) {
      ASSERT_TRUE(std::isfinite(gx[i]) && std::isfinite(gy[i])) << k.target << " pixel " << i;
      worst = std::max({worst, std::fabs(gx[i] - refX[i]), std::fabs(gy[i] - refY[i])});
    }
    EXPECT_LE(worst, 4e-6f) << k.target;
    EXPECT_EQ(gx[3 * 64 + 5], refX[3 * 64 + 5]) << k.target;
  });
}

// The keypoint heat on every target is within a half step of the reference (each target's
// exponential is its own), over two row ranges, and writes only the heat planes' pixels: keypoints
// on a grid position (a heat of exactly 1 or -1), near each other, and far from every position.
TEST(ConvKernelTargets, KeypointHeatMatchesTheReference) {
  constexpr int kKeys = 21, kSide = 32;
  constexpr size_t kStride = kSide + 3, kPlane = kStride * (kSide + 1);
  constexpr uint16_t kUnwritten = 0x7e00;
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> position(-1.0f, 1.0f);
  std::vector<float> grid(2 * kSide * kSide), ks(3 * kKeys), kd(3 * kKeys);
  for (float& v : grid) v = position(rng);
  for (int k = 0; k < kKeys; ++k)
    for (int i = 0; i < 3; ++i) ks[3 * k + i] = position(rng), kd[3 * k + i] = ks[3 * k + i] + 0.05f * position(rng);
  ks[0] = grid[2 * 100], ks[1] = grid[2 * 100 + 1], kd[0] = 9.0f, kd[1] = 9.0f;      // heat 1 at position 100
  kd[3] = grid[2 * 517], kd[4] = grid[2 * 517 + 1], ks[3] = -9.0f, ks[4] = -9.0f;  // heat -1 at position 517
  ks[6] = kd[6] = 40.0f, ks[7] = kd[7] = -40.0f;                                  // everywhere 0
  std::vector<uint16_t> expected(kKeys * kPlane, kUnwritten);
  scalarKernels().keypointHeatRows(grid.data(), ks.data(), kd.data(), kKeys, 0, kSide, expected.data(), kPlane,
                                   kStride);
  EXPECT_EQ(expected[100 / kSide * kStride + 100 % kSide], half::fromFloat(1.0f));
  EXPECT_EQ(expected[kPlane + 517 / kSide * kStride + 517 % kSide], half::fromFloat(-1.0f));
  forEachTarget([&](const Kernels& k) {
    std::vector<uint16_t> got(expected.size(), kUnwritten);
    for (const auto& [y0, y1] : {std::pair{0, 13}, std::pair{13, kSide}})
      k.keypointHeatRows(grid.data(), ks.data(), kd.data(), kKeys, y0, y1, got.data(), kPlane, kStride);
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i] == kUnwritten, expected[i] == kUnwritten) << k.target << " at " << i;
      if (got[i] != kUnwritten) worst = std::max(worst, halfSteps(got[i], expected[i]));
    }
    EXPECT_LE(worst, 1) << k.target;
    EXPECT_EQ(got[100 / kSide * kStride + 100 % kSide], half::fromFloat(1.0f)) << k.target;
  });
}

// The first phase's pooling and upsampling give the reference's bits on every target, on the
// engine's widths and on widths that leave a part-filled vector, writing nothing outside the output.
// Pooled blocks hold ties, both zeros among them, where the earlier value must win as std::max picks.
TEST(ConvKernelTargets, PoolingAndUpsamplingMatchTheReference) {
  constexpr uint16_t kUnwritten = 0x7e00;  // a NaN no output takes
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> pick(-6, 6);
  for (const int w : {32, 16, 10, 27}) {
    SCOPED_TRACE("input width " + std::to_string(w));
    const int h = w < 20 ? 12 : w, inStride = w + 3;
    std::vector<uint16_t> in(size_t(h) * inStride, kUnwritten);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) in[size_t(y) * inStride + x] = half::fromFloat(0.5f * float(pick(rng)));  // many ties
    // a block of a negative and a positive zero each way round
    in[0] = 0x8000, in[1] = 0x0000, in[inStride] = 0x8000, in[inStride + 1] = 0x0000;
    in[2] = 0x0000, in[3] = 0x8000, in[inStride + 2] = 0x8000, in[inStride + 3] = 0x8000;
    const int ph = h / 2, pw = w / 2, poolStride = pw + 5;
    const int uh = 2 * h, uw = 2 * w, upStride = uw + 7;
    std::vector<uint16_t> poolRef(size_t(ph + 1) * poolStride, kUnwritten);
    std::vector<uint16_t> upRef(size_t(uh + 1) * upStride, kUnwritten);
    scalarKernels().maxPool2Plane(in.data(), inStride, poolRef.data(), poolStride, ph, pw);
    scalarKernels().upsample2Plane(in.data(), inStride, upRef.data(), upStride, h, w);
    EXPECT_EQ(poolRef[0], 0x8000);  // -0 came first
    EXPECT_EQ(poolRef[1], 0x0000);
    EXPECT_EQ(upRef[size_t(5) * upStride + 7], in[size_t(2) * inStride + 3]);
    forEachTarget([&](const Kernels& k) {
      std::vector<uint16_t> pool(poolRef.size(), kUnwritten), up(upRef.size(), kUnwritten);
      k.maxPool2Plane(in.data(), inStride, pool.data(), poolStride, ph, pw);
      k.upsample2Plane(in.data(), inStride, up.data(), upStride, h, w);
      EXPECT_EQ(pool, poolRef) << k.target;
      EXPECT_EQ(up, upRef) << k.target;
    });
    // the reference itself writes each output once and nothing else
    int writtenPool = 0, writtenUp = 0;
    for (uint16_t v : poolRef) writtenPool += v != kUnwritten;
    for (uint16_t v : upRef) writtenUp += v != kUnwritten;
    EXPECT_EQ(writtenPool, ph * pw);
    EXPECT_EQ(writtenUp, uh * uw);
  }
}

TEST(ConvKernelTargets, BlockSizesCoverEveryChannelWithoutASingleChannelBlock) {
  const std::pair<int, std::vector<int>> cases[] = {{96, {16, 16, 16, 16, 16, 16}},
                                                    {24, {16, 8}},
                                                    {23, {16, 4, 3}},
                                                    {22, {16, 4, 2}},
                                                    {17, {8, 4, 3, 2}},
                                                    {12, {8, 4}},
                                                    {9, {4, 3, 2}},
                                                    {5, {3, 2}},
                                                    {3, {3}},
                                                    {2, {2}}};
  for (const auto& [cout, sizes] : cases) EXPECT_EQ(blockSizes(cout), sizes) << cout;
  EXPECT_THROW(blockSizes(1), std::runtime_error);
}

// Restores the arithmetic road in effect when it was made.
struct RoadGuard {
  Arithmetic before = arithmetic();
  ~RoadGuard() { setArithmetic(before); }
};

// Value (c, y, x) of pair planes, and its setter.
float pairValue(const Planes& p, int c, int y, int x) {
  const uint32_t word = p.pairWord(c / 2, y, x);
  return bf16ToFloat(uint16_t(c % 2 == 0 ? word : word >> 16));
}
void setPairValue(Planes& p, int c, int y, int x, float v) {
  uint32_t& word = p.pairWord(c / 2, y, x);
  const uint32_t bits = bf16Bits(v);
  word = c % 2 == 0 ? (word & 0xFFFF0000u) | bits : (word & 0xFFFFu) | (bits << 16);
}

// Pair planes written by a layer hold each sum rounded once to bfloat16: the half output rounded
// on to bfloat16 or, in a minority of places, one bfloat16 step from it (where the half rounding
// met a bfloat16 tie, or lost bits below the halves' normal range); their border stays zero.
void expectPairsOfTheSums(const Planes& halves, const Planes& pairs) {
  int differ = 0, total = 0;
  for (int c = 0; c < halves.channels; ++c)
    for (int y = 0; y < halves.h; ++y)
      for (int x = 0; x < halves.w; ++x, ++total) {
        const float viaHalf = bf16ToFloat(bf16Bits(half::toFloat(halves.at(c, y, x)))), got = pairValue(pairs, c, y, x);
        if (got == viaHalf) continue;
        ++differ;
        // one bfloat16 step, plus the half's own step where the sum is below the halves' normal range
        int exponent = 0;
        std::frexp(std::max(std::fabs(got), std::fabs(viaHalf)), &exponent);
        ASSERT_LE(std::fabs(got - viaHalf), std::ldexp(1.0f, exponent - 8) + std::ldexp(1.0f, -24))
            << c << " " << y << " " << x;
      }
  EXPECT_LT(differ, total / 8);
  for (int pr = 0; pr < pairs.channels / 2; ++pr) {
    for (int x = -1; x <= pairs.w; ++x) {
      EXPECT_EQ(pairs.pairWord(pr, -1, x), 0u);
      EXPECT_EQ(pairs.pairWord(pr, pairs.h, x), 0u);
    }
    for (int y = -1; y <= pairs.h; ++y) {
      EXPECT_EQ(pairs.pairWord(pr, y, -1), 0u);
      EXPECT_EQ(pairs.pairWord(pr, y, pairs.w), 0u);
    }
  }
}

// A chain of layers on the bfloat16 road: the first reads halves, the others read what it wrote.
struct PairChain {
  const char* name;
  int channels;                   // written by the first layer, read by the others
  std::vector<ConvCase> next;     // layers reading them (cin = channels)
};

// Shown by its name in test listings.
void PrintTo(const PairChain& c, std::ostream* os) { *os << c.name; }

// On the bfloat16 road layers may pass their channels on as bfloat16 pairs (the tile chain's and
// the correction chain's shapes, whose blocks are 16 + 16, 16 + 8 and 8 + 4 channels, and a 1x1
// layer, through ConvLayer::run at a width of two column strips): written as pairs, each output is
// its sum rounded once to bfloat16; read as pairs, the next layer gives the bits it gives for the
// same values as halves. Off the bf16 road pairs are refused, and so are pairs out of a layer whose
// blocks are not of even sizes.
class ConvPairPlanes : public ::testing::TestWithParam<PairChain> {};

TEST_P(ConvPairPlanes, CarryTheBf16RoadFromLayerToLayer) {
  if (bf16DotConv() == nullptr) GTEST_SKIP() << "this processor has no bfloat16 dot product (AVX512_BF16)";
  const RoadGuard guard;
  setArithmetic(Arithmetic::Bf16);
  const PairChain& chain = GetParam();
  const int h = 6, w = 208, n = chain.channels;
  std::mt19937 rng(5);
  const RandomLayer first(ConvCase{7, 8, n, h, w, 3, true}, rng);

  Planes halves, pairs;
  halves.allocate(n, h, w);
  pairs.allocatePairs(n, h, w);
  for (Planes* out : {&halves, &pairs}) {
    first.layer.run(first.in, 0, *out, 0, 0, h / 2);
    first.layer.run(first.in, 0, *out, 0, h / 2, h);
  }
  expectPairsOfTheSums(halves, pairs);

  // The same bfloat16 values as halves and as pairs (values halves cannot hold exactly set to 0).
  Planes asHalves, asPairs;
  asHalves.allocate(n, h, w);
  asPairs.allocatePairs(n, h, w);
  for (int c = 0; c < n; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float v = pairValue(pairs, c, y, x);
        if (half::toFloat(half::fromFloat(v)) != v) v = 0.0f;
        asHalves.at(c, y, x) = half::fromFloat(v);
        setPairValue(asPairs, c, y, x, v);
      }
  for (const ConvCase& c : chain.next) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const RandomLayer next(c, rng);
    Planes fromHalves, fromPairs, pairsFromPairs;
    fromHalves.allocate(c.cout, h, w);
    fromPairs.allocate(c.cout, h, w);
    pairsFromPairs.allocatePairs(c.cout, h, w);
    next.layer.run(asHalves, 0, fromHalves, 0, 0, h);
    next.layer.run(asPairs, 0, fromPairs, 0, 0, h);
    next.layer.run(asPairs, 0, pairsFromPairs, 0, 0, h);
    EXPECT_EQ(fromPairs.data, fromHalves.data);
    expectPairsOfTheSums(fromHalves, pairsFromPairs);
  }

  const RandomLayer odd(ConvCase{n, n, 3, h, w, 3, false}, rng);
  Planes threePairs;
  threePairs.allocatePairs(4, h, w);
  for (Arithmetic road : {Arithmetic::Bf16, Arithmetic::Float}) {
    setArithmetic(road);
    // on bf16 three channels cannot be written as pairs; on float pairs cannot be read
    const Planes& in = road == Arithmetic::Bf16 ? asHalves : asPairs;
    Planes& out = road == Arithmetic::Bf16 ? threePairs : halves;
    try {
      odd.layer.run(in, 0, out, 0, 0, h);
      ADD_FAILURE() << "pair planes ran where they cannot, on " << arithmeticName(road);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zu_conv: case cannot run on bfloat16 pair planes here");
    }
  }
}

// A row stored into pair planes holds each half rounded to bfloat16, the even channel in the low
// half of its word and a missing odd channel as zero, over rows of whole vectors, of whole vectors
// and a part, and of less than one; the rest of the plane stays zero.
TEST(PairPlaneRows, HoldEachHalfRoundedToBfloat16) {
  if (bf16DotConv() == nullptr) GTEST_SKIP() << "this processor has no bfloat16 dot product (AVX512_BF16)";
  std::mt19937 rng(9);
  for (int w : {208, 37, 5}) {
    SCOPED_TRACE(w);
    const int h = 3;
    std::vector<uint16_t> even(size_t(w) * h), odd(size_t(w) * h);
    for (auto* v : {&even, &odd})
      for (uint16_t& x : *v) {
        x = uint16_t(rng());
        if ((x & 0x7C00u) == 0x7C00u) x &= 0x83FFu;  // any finite half
      }
    Planes pairs;
    pairs.allocatePairs(4, h, w);
    for (int y = 0; y < h; ++y) {
      pairs.storeRow(0, y, &even[size_t(y) * w], &odd[size_t(y) * w]);
      pairs.storeRow(1, y, &odd[size_t(y) * w], nullptr);
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint16_t e = even[size_t(y) * w + x], o = odd[size_t(y) * w + x];
        ASSERT_EQ(pairs.pairWord(0, y, x), uint32_t(bf16Bits(half::toFloat(e))) | uint32_t(bf16Bits(half::toFloat(o))) << 16)
            << y << " " << x;
        ASSERT_EQ(pairs.pairWord(1, y, x), uint32_t(bf16Bits(half::toFloat(o)))) << y << " " << x;
      }
    size_t nonzero = 0;
    for (int p = 0; p < 2; ++p)
      for (size_t i = 0; i < pairs.geo.plane; ++i) nonzero += pairs.pairPlane(p)[i] != 0;
    size_t inside = 0;
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) inside += pairs.pairWord(p, y, x) != 0;
    EXPECT_EQ(nonzero, inside) << "a word outside the pixels was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ConvPairPlanes,
    ::testing::Values(PairChain{"tile", 32, {ConvCase{32, 32, 32, 6, 208, 3, true}, ConvCase{32, 32, 32, 6, 208, 1, false}}},
                      PairChain{"correction", 24, {ConvCase{24, 24, 24, 6, 208, 3, true}, ConvCase{24, 24, 12, 6, 208, 3, false}}}),
    [](const ::testing::TestParamInfo<PairChain>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zu::conv
