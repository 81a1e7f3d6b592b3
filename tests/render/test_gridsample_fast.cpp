/*
 * Checks the swap of ONNX GridSample nodes for the custom GridSampleFast operator, and the kernel
 * that runs it. The rewrite tests count replaced nodes and inspect the domain, the attributes and
 * the opset imports in the new bytes. The kernel tests compare the operator with ONNX Runtime's
 * GridSample within a tolerance, and with a scalar formula bit for bit. Others call the kernel
 * directly to pin border handling and the split into row bands, or run it with a grid whose size
 * or batch differs from the image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph_fixtures.h"
#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_custom_domain.h"

namespace zu {
namespace {

// Straight transcription of the sampling formula, one output value at a time.
float referenceSample(const std::vector<float>& x, const std::vector<float>& grid, int n, int c, int C, int H, int W,
                      int y, int xo) {
  // The image and the grid share H and W here, so p indexes an output pixel and its x, y pair in
  // the grid alike. A grid of another size needs a different reference.
  const size_t p = size_t(y) * W + xo;
  const float* g = grid.data() + size_t(n) * H * W * 2;
  // Maps -1..1 to pixel centres without aligned corners: -1 becomes -0.5 and 1 becomes W - 0.5.
  // With W = 29, a grid value of 0 gives 0.5 * 29 - 0.5 = 14, the middle column.
  const float fx = (g[2 * p] + 1.0f) * 0.5f * float(W) - 0.5f;
  const float fy = (g[2 * p + 1] + 1.0f) * 0.5f * float(H) - 0.5f;
  // The cast needs a value that fits an int. That holds for the grids passed in, which stay within
  // -1.3..1.3.
  const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
  const float wx = fx - float(x0), wy = fy - float(y0);
  // Border padding repeats the edge pixel. At fx = -0.5, x0 is -1 and both taps read column 0; at
  // fx = 28.5 with W = 29, x0 is 28 and both read column 28.
  const int xa = x0 < 0 ? 0 : std::min(x0, W - 1), xb = x0 < 0 ? 0 : std::min(x0 + 1, W - 1);
  const int ya = y0 < 0 ? 0 : std::min(y0, H - 1), yb = y0 < 0 ? 0 : std::min(y0 + 1, H - 1);
  auto X = [&](int yy, int xx) { return x[((size_t(n) * C + c) * H + yy) * W + xx]; };
  const float w00 = (1 - wx) * (1 - wy), w01 = wx * (1 - wy), w10 = wy * (1 - wx), w11 = wx * wy;
  // Float addition depends on its order, and the result is compared bit for bit with the kernel,
  // so the four terms have to be added in this sequence.
  float s = w00 * X(ya, xa);
  s = s + w01 * X(ya, xb);
  s = s + w10 * X(yb, xa);
  s = s + w11 * X(yb, xb);
  return s;
}

// Field 8 of a model is one opset import, and field 1 inside it is the domain. Counting them shows
// a duplicate, which a plain search for the domain would hide.
int countOpsetImports(const std::vector<uint8_t>& model, const std::string& domain) {
  GsReader r(gsSliceOf(model));
  GsField f;
  int n = 0;
  while (r.next(f)) n += f.number == 8 && f.wire == 2 && gsFirstStr(f.payload, 1) == domain;
  return n;
}

TEST(GridSampleRewrite, RewritesOnlyBilinearBorderAlignZero) {
  // Defaults decide the cases with a missing attribute. ONNX takes align_corners as 0 when absent,
  // so that node qualifies, while an absent padding_mode means zeros and must be left alone. An
  // absent mode is refused as well, so the mode has to be written out.
  const struct {
    const char* fixture;
    int count;
  } cases[] = {{"gs_std", 1},          {"gs_no_align", 1},        {"gs_nearest", 0}, {"gs_zeros", 0},
               {"gs_align1", 0},       {"gs_no_padding_mode", 0}, {"gs_no_mode", 0}, {"gs_mixed", 1},
               {"gs_has_opset", 1}};
  for (const auto& c : cases) {
    const auto original = test::readFixture(c.fixture);
    auto model = original;
    EXPECT_EQ(rewriteGridSampleToFast(model), c.count) << c.fixture;
    if (c.count == 0) {
      EXPECT_EQ(model, original) << c.fixture;
      continue;
    }
    // One import is needed for the custom node to resolve, even if several nodes were swapped. A
    // model that already had the import may not gain a second.
    EXPECT_EQ(countOpsetImports(model, kCustomOpDomain), 1) << c.fixture;
    std::vector<GsNodeInfo> nodes;
    std::set<std::string> in, init;
    gsReadGraph(gsGraphOf(model), nodes, in, init);
    int fast = 0;
    for (const auto& n : nodes) {
      if (n.opType != "GridSampleFast") continue;
      ++fast;
      const GsSlice body = hcPayload(n.whole);
      EXPECT_EQ(gsNodeDomain(body), kCustomOpDomain);
      // Mode, padding and alignment are fixed in the custom operator, so the old attributes must
      // be gone.
      EXPECT_FALSE(gsNodeHasAttributes(body));
      EXPECT_EQ(n.inputs, (std::vector<std::string>{"X", "grid"}));
    }
    EXPECT_EQ(fast, c.count);
    EXPECT_TRUE(graphHasBakedGridSampleFast(model));
    EXPECT_FALSE(graphHasBakedGridSampleFast(original));
    // a rewritten model rewrites no further
    auto again = model;
    EXPECT_EQ(rewriteGridSampleToFast(again), 0);
    EXPECT_EQ(again, model);
  }
}

TEST(GridSampleRewrite, UntouchedGraphsStillLoad) {
  for (const char* name : {"gs_nearest", "gs_zeros", "gs_align1", "gs_no_padding_mode"}) {
    auto model = test::readFixture(name);
    ASSERT_EQ(rewriteGridSampleToFast(model), 0);
    EXPECT_NO_THROW(test::makeSession(model)) << name;
  }
}

TEST(GridSampleRewrite, BakedTestNeedsTheEngineDomain) {
  std::vector<uint8_t> graph, model;
  // The fields written are inputs (1), output (2), operator type (4) and domain (7). The operator
  // name matches but the domain is foreign, so a test on the name alone would wrongly say yes.
  std::vector<uint8_t> node;
  gsPutStr(node, 1, "X");
  gsPutStr(node, 1, "grid");
  gsPutStr(node, 2, "Y");
  gsPutStr(node, 4, "GridSampleFast");
  gsPutStr(node, 7, "com.someone.else");
  gsPutBytes(graph, 1, node.data(), node.size());
  gsPutBytes(model, 7, graph.data(), graph.size());
  EXPECT_FALSE(graphHasBakedGridSampleFast(model));
}

// Runs the stock graph and its rewrite on the same inputs: ORT's GridSample is the oracle.
TEST(GridSampleFastKernel, MatchesOnnxRuntimeAndTheScalarFormula) {
  // Both 37 and 29 are odd, so a vector loop is left with a remainder in a row, and code that
  // handles just full vectors would be caught.
  const int N = 2, C = 5, H = 37, W = 29;
  const auto original = test::readFixture("gs_has_opset");  // batch 2, mode "linear"
  auto rewritten = original;
  ASSERT_EQ(rewriteGridSampleToFast(rewritten), 1);
  auto sOrig = test::makeSession(original);
  auto sFast = test::makeSession(rewritten);
  for (uint32_t seed : {1u, 2u, 3u}) {
    const test::Feed x{"X", {N, C, H, W}, test::randomFloats(size_t(N) * C * H * W, -2.f, 2.f, seed)};
    // The range goes past -1..1 so that some samples fall outside the image and use the border.
    // The seed is shifted by 100 to keep the grid from repeating the random stream of X.
    test::Feed g{"grid", {N, H, W, 2}, test::randomFloats(size_t(N) * H * W * 2, -1.3f, 1.3f, seed + 100)};
    // exact borders and the grid corners too
    g.data[0] = -1.f;
    g.data[1] = -1.f;
    g.data[2] = 1.f;
    g.data[3] = 1.f;
    const auto want = test::runSession(sOrig, {x, g}, {"Y"})[0];
    const auto got = test::runSession(sFast, {x, g}, {"Y"})[0];
    ASSERT_EQ(got.shape, want.shape);
    EXPECT_LE(test::maxAbsDiff(got.data, want.data), 1e-5f);
    size_t mismatches = 0;
    for (int n = 0; n < N; ++n)
      for (int c = 0; c < C; ++c)
        for (int y = 0; y < H; ++y)
          for (int xo = 0; xo < W; ++xo) {
            const float r = referenceSample(x.data, g.data, n, c, C, H, W, y, xo);
            const float v = got.data[((size_t(n) * C + c) * H + y) * W + xo];
            // Comparing bytes is stricter than ==, since it tells -0 from +0. Counting mismatches
            // gives one failure per seed where up to 2 * 5 * 37 * 29 = 10730 could be printed.
            mismatches += std::memcmp(&r, &v, 4) != 0;
          }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(GridSampleFastKernel, BorderCoordinates) {
  const int C = 2, H = 3, W = 4;
  std::vector<float> x(size_t(C) * H * W);
  // The four corners of channel 0 hold 0.25, 9.25, 13.25 and 2.25, so reading the wrong corner
  // changes the value. No value is negative, so the -1 fill of the output cannot pass for a
  // sample.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i * i % 17) + 0.25f;
  struct Case {
    float gx, gy;
    int wantX, wantY;  // the exact source pixel
  } cases[] = {{-1.f, -1.f, 0, 0}, {1.f, 1.f, W - 1, H - 1}, {-3.f, 5.f, 0, H - 1},
               {7.f, -9.f, W - 1, 0}, {1e30f, -1e30f, W - 1, 0}, {-1.f, 1.f, 0, H - 1}};
  for (const auto& c : cases) {
    std::vector<float> grid(size_t(H) * W * 2);
    for (size_t p = 0; p < size_t(H) * W; ++p) {
      grid[2 * p] = c.gx;
      grid[2 * p + 1] = c.gy;
    }
    std::vector<float> out(x.size(), -1.f);
    gridsample_fast(x.data(), grid.data(), out.data(), C, H, W);
    // The grid holds the same point everywhere, so one output pixel per channel is enough; index 5
    // is row 1, column 1.
    for (int ch = 0; ch < C; ++ch)
      EXPECT_EQ(out[size_t(ch) * H * W + 5], x[(size_t(ch) * H + c.wantY) * W + c.wantX])
          << c.gx << "," << c.gy << " channel " << ch;
  }
}

TEST(GridSampleFastKernel, BandsCoverExactlyTheirRows) {
  const int C = 3, H = 37, W = 11;
  const auto x = test::randomFloats(size_t(C) * H * W, -1.f, 1.f, 5);
  const auto grid = test::randomFloats(size_t(H) * W * 2, -1.f, 1.f, 6);
  // Samples stay within -1..1, so a 7 left in the result marks a row that the band call did not
  // write.
  std::vector<float> whole(x.size()), banded(x.size(), 7.f);
  gridsample_fast(x.data(), grid.data(), whole.data(), C, H, W);
  gridsample_fast_band(x.data(), grid.data(), banded.data(), C, H, W, 16, 32);
  for (int c = 0; c < C; ++c)
    for (int y = 0; y < H; ++y)
      for (int xo = 0; xo < W; ++xo) {
        const size_t i = (size_t(c) * H + y) * W + xo;
        EXPECT_EQ(banded[i], (y >= 16 && y < 32) ? whole[i] : 7.f);
      }
  // The row range is half open and cut to the image: -5..16 becomes 0..16 and 32..99 becomes
  // 32..37. With the band done before, every row is filled once, and the result may not depend on
  // the split.
  gridsample_fast_band(x.data(), grid.data(), banded.data(), C, H, W, -5, 16);
  gridsample_fast_band(x.data(), grid.data(), banded.data(), C, H, W, 32, 99);  // short last band
  EXPECT_EQ(banded, whole);
}

TEST(GridSampleFastKernel, GridOfAnotherSizeMatchesOnnxRuntime) {
  const auto original = test::readFixture("gs_resized");
  auto rewritten = original;
  ASSERT_EQ(rewriteGridSampleToFast(rewritten), 1);
  auto sOrig = test::makeSession(original);
  auto sFast = test::makeSession(rewritten);
  const test::Feed x{"X", {1, 5, 37, 29}, test::randomFloats(5 * 37 * 29, -1.f, 1.f, 41)};
  // The output takes its height and width from the grid. This one has fewer rows than the image
  // (10 against 37) and more columns (45 against 29), so mixing up the two sizes fails in either
  // direction.
  const test::Feed g{"grid", {1, 10, 45, 2}, test::randomFloats(10 * 45 * 2, -1.2f, 1.2f, 42)};
  const auto want = test::runSession(sOrig, {x, g}, {"Y"})[0];
  const auto got = test::runSession(sFast, {x, g}, {"Y"})[0];
  ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 5, 10, 45}));
  EXPECT_LE(test::maxAbsDiff(got.data, want.data), 1e-5f);
}

TEST(GridSampleFastKernel, GridOfAnotherBatchIsRefused) {
  auto s = test::makeSession(test::loneSymbolicNode("GridSampleFast", "X"));
  const test::Feed x{"X", {2, 5, 37, 29}, std::vector<float>(2 * 5 * 37 * 29, 1.f)};
  const test::Feed g{"grid", {1, 37, 29, 2}, std::vector<float>(37 * 29 * 2, 0.f)};
  try {
    test::runSession(s, {x, g}, {"Y"});
    FAIL() << "a grid of another batch ran";
  } catch (const Ort::Exception& e) {
    // The mismatch comes up when the model runs, and the message has to show both shapes, so the
    // text is checked and not merely that something was thrown.
    EXPECT_NE(std::string(e.what()).find("GridSampleFast: input [2,5,37,29] and grid [1,37,29,2] do not match"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zu
