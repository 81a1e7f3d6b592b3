/*
 * These tests cover the replacement of a warp subgraph by one WarpDirector node, and the kernel
 * behind that node. findWarpBlock locates the GridSample and the arithmetic after it;
 * rewriteWarpBlockToCustomOp also takes in the cone from P_rgb to the Concat, and must leave the
 * bytes alone when it refuses. The kernel is checked bit for bit against a scalar reference and
 * against its own two-pass form, on each instruction set the machine can run. Lone-node sessions
 * then cover concurrency, batches and refused shapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>

#include "base/test_simd_targets.h"
#include "graph_fixtures.h"
#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_warp.h"

namespace zu {
namespace {

constexpr int kH = 37, kW = 29;  // the warp fixtures' source size

// Random image and grid, with the first three grid points pinned to the edges and beyond. With W =
// 29, x = -1 lands at pixel -0.5 and x = 1 at 28.5, half a pixel outside the centres 0 and 28. The
// third point, (-2.5, 3), lands at x = -22.25 and y = 73.5, far outside, so border clamping is
// exercised in both directions whatever the seed.
std::vector<test::Feed> warpFeeds(uint32_t seed) {
  test::Feed p{"P_rgb", {1, 3, kH, kW}, test::randomFloats(size_t(3) * kH * kW, 0.f, 1.f, seed)};
  test::Feed g{"grid_in", {1, kH, kW, 2}, test::randomFloats(size_t(kH) * kW * 2, -1.2f, 1.2f, seed + 50)};
  g.data[0] = -1.f;
  g.data[1] = -1.f;
  g.data[2] = 1.f;
  g.data[3] = 1.f;
  g.data[4] = -2.5f;
  g.data[5] = 3.f;
  return {p, g};
}

TEST(WarpBlockFinder, FindsTheBlockOfTheDirectorGraph) {
  const auto model = test::readFixture("warp");
  WarpBlock b;
  std::string reason;
  EXPECT_EQ(findWarpBlock(model, &b, reason), 11);  // GridSample, 4 Slices, 3 Mul, 2 Sub, 1 Add
  EXPECT_EQ(b.source, "src");
  EXPECT_EQ(b.grid, "grid");
  EXPECT_EQ(b.exit, "warped");
  EXPECT_EQ(b.nodes, 11);
  // A null result pointer is refused with a reason, even on a graph that has the block.
  EXPECT_EQ(findWarpBlock(model, nullptr, reason), 0);
  EXPECT_EQ(reason, "no out param");
}

TEST(WarpBlockRewrite, RefusalsLeaveTheGraphAsItWas) {
  const struct {
    const char* fixture;
    const char* reason;
    bool loads;  // the fixture is a valid graph for ONNX Runtime
  } cases[] = {
      {"warp_two_concats", "not one Concat consuming P_rgb", true},
      {"warp_two_exits", "the recombination has 2 exits, not 1", true},
      {"warp_nearest", "the fused GridSample is not bilinear/border/align_corners=0", true},
      {"warp_grid_input", "the grid has no producer", true},
      {"warp_two_tips", "two GridSamples on the cone's tip", true},
      {"warp_no_tip", "no GridSample consuming 'src'", true},
      {"warp_cone_input", "cone reads graph input 'aux'", true},
      {"warp_prgb_outside", "P_rgb is also read outside the cone by Identity '/other/copy'", true},
      {"warp_escapes", "cone value 'D' escapes to Identity '/other/dcopy'", true},
  };
  for (const auto& c : cases) {
    const auto original = test::readFixture(c.fixture);
    auto model = original;
    std::string reason;
    // A refusal is a return of 0 plus a reason, with the model equal to its original byte for
    // byte, so a caller can go on with the same buffer.
    EXPECT_EQ(rewriteWarpBlockToCustomOp(model, reason), 0) << c.fixture;
    EXPECT_EQ(reason, c.reason) << c.fixture;
    EXPECT_EQ(model, original) << c.fixture;
    if (c.loads) {
      EXPECT_NO_THROW(test::makeSession(model)) << c.fixture;
    }
  }
}

TEST(WarpBlockRewrite, NoGraphAndLeafWithoutProducer) {
  std::vector<uint8_t> model;
  // A model with a version field but no graph field.
  gsPutVarintField(model, 1, 8);
  std::string reason;
  WarpBlock b;
  EXPECT_EQ(findWarpBlock(model, &b, reason), 0);
  EXPECT_EQ(reason, "no graph");

  // A cone whose Concat reads a tensor nobody produces.
  std::vector<uint8_t> graph;
  // "ghost" is neither a node output, an initializer nor a graph input. The finder still counts 3
  // nodes, GridSampleFast, Slice and Mul, because it does not reject the cone's leaves; the
  // rewrite does, and must do so before it changes a byte.
  hcNode(graph, "Concat", {"P_rgb", "ghost"}, "src", "c", {});
  hcNode(graph, "Identity", {"g_in"}, "grid", "gid", {});
  hcNode(graph, "GridSampleFast", {"src", "grid"}, "w", "gs", {});
  hcNode(graph, "Slice", {"w", "a", "b"}, "s", "sl", {});
  hcNode(graph, "Mul", {"s", "k"}, "out", "m", {});
  const int64_t d[4] = {1, 3, 4, 4};
  gsPutTensorValueInfo(graph, 11, "P_rgb", d, 4);
  gsPutTensorValueInfo(graph, 12, "out", d, 4);
  std::vector<uint8_t> m2;
  gsPutBytes(m2, 7, graph.data(), graph.size());
  const auto before = m2;
  EXPECT_EQ(findWarpBlock(m2, &b, reason), 3);
  EXPECT_EQ(rewriteWarpBlockToCustomOp(m2, reason), 0);
  EXPECT_EQ(reason, "cone leaf 'ghost' has no producer");
  EXPECT_EQ(m2, before);
}

TEST(WarpBlockRewrite, TipWithoutOutputIsRefused) {
  std::vector<uint8_t> graph, model;
  hcNode(graph, "Concat", {"P_rgb", "P_rgb"}, "src", "c", {});
  hcNode(graph, "Identity", {"g_in"}, "grid", "gid", {});
  // The node is assembled by hand because hcNode takes an output name; here just two inputs and
  // the op type are written.
  std::vector<uint8_t> node;
  gsPutStr(node, 1, "src");
  gsPutStr(node, 1, "grid");
  gsPutStr(node, 4, "GridSampleFast");
  gsPutBytes(graph, 1, node.data(), node.size());
  gsPutBytes(model, 7, graph.data(), graph.size());
  const auto before = model;
  std::string reason;
  EXPECT_EQ(rewriteWarpBlockToCustomOp(model, reason), 0);
  EXPECT_EQ(reason, "the fused GridSample has no output");
  EXPECT_EQ(model, before);
}

TEST(WarpBlockRewrite, WarpDirectorEqualsTheConeGridSampleAndRecombination) {
  const auto original = test::readFixture("warp");
  auto model = original;
  std::string reason;
  ASSERT_EQ(rewriteWarpBlockToCustomOp(model, reason), 14) << reason;  // 11 block + Pad, Conv, Concat
  std::vector<GsNodeInfo> before, after;
  std::set<std::string> in, init;
  gsReadGraph(gsGraphOf(original), before, in, init);
  gsReadGraph(gsGraphOf(model), after, in, init);
  // The 14 removed nodes make room for a single one.
  EXPECT_EQ(after.size(), before.size() - 14 + 1);
  int warpNodes = 0;
  for (const auto& n : after) {
    if (n.opType != "WarpDirector") continue;
    ++warpNodes;
    EXPECT_EQ(n.inputs, (std::vector<std::string>{"P_rgb", "grid"}));
    // The new node keeps the name of the block's exit, so the nodes that read "warped" need no
    // edit.
    EXPECT_EQ(n.outputs, (std::vector<std::string>{"warped"}));
    EXPECT_EQ(gsNodeDomain(hcPayload(n.whole)), kCustomOpDomain);
    EXPECT_EQ(gsFirstStr(hcPayload(n.whole), 3), "zu_warp_director");
  }
  EXPECT_EQ(warpNodes, 1);
  // ONNX Runtime needs an opset import for a custom domain before it will load a node from it.
  EXPECT_TRUE(gsHasOpsetImport(model, kCustomOpDomain));

  auto sOrig = test::makeSession(original);
  auto sWarp = test::makeSession(model);
  for (uint32_t seed : {11u, 12u}) {
    const auto feeds = warpFeeds(seed);
    const auto want = test::runSession(sOrig, feeds, {"out"})[0];
    const auto got = test::runSession(sWarp, feeds, {"out"})[0];
    ASSERT_EQ(got.shape, want.shape);
    // A tolerance, not equality: one kernel rounds differently from a chain of separate operators.
    EXPECT_LE(test::maxAbsDiff(got.data, want.data), 2e-5f);
  }
}

// The two rewrites can be chained. The first already adds the custom domain's import, so the
// second has to notice it and not add another, and the fused GridSampleFast node must be gone
// afterwards.
TEST(WarpBlockRewrite, AcceptsATipAlreadyRewrittenToGridSampleFast) {
  auto model = test::readFixture("warp");
  ASSERT_EQ(rewriteGridSampleToFast(model), 1);
  std::string reason;
  EXPECT_EQ(rewriteWarpBlockToCustomOp(model, reason), 14) << reason;
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> in, init;
  gsReadGraph(gsGraphOf(model), nodes, in, init);
  for (const auto& n : nodes) EXPECT_NE(n.opType, "GridSampleFast");
  // one opset import for the domain, not two
  GsReader r(gsSliceOf(model));
  GsField f;
  int imports = 0;
  while (r.next(f)) imports += f.number == 8 && gsFirstStr(f.payload, 1) == kCustomOpDomain;
  EXPECT_EQ(imports, 1);
}

TEST(WarpDirectorKernel, OnePassAndTwoPassFormsAgreeBitForBit) {
  const int H = 21, W = 18;
  const auto p = test::randomFloats(size_t(3) * H * W, -1.f, 1.f, 3);
  auto grid = test::randomFloats(size_t(H) * W * 2, -1.4f, 1.4f, 4);
  // Each pixel's record in planes holds 12 floats, 3 channels of 4 values, whereas the image and
  // both outputs are planar.
  std::vector<float> planes(size_t(H) * W * 12), two(size_t(3) * H * W), one(two.size());
  // Splitting the planes at row 16 checks that a band reads its neighbour rows from the full
  // image: row 16 needs row 15, which belongs to the other band.
  warpDirectorPlanesBand(p.data(), planes.data(), W, H, 0, 16);
  warpDirectorPlanesBand(p.data(), planes.data(), W, H, 16, H);
  test::forEachRunnableTarget([&](const char* target) {
    EXPECT_STREQ(warpBody(), target);
    // The outputs start with opposite values, so an element that neither form writes shows up as a
    // difference.
    std::fill(two.begin(), two.end(), -1.f);
    std::fill(one.begin(), one.end(), 1.f);
    warpDirectorGatherBand(planes.data(), grid.data(), two.data(), W, H, 0, H);
    warpDirector(p.data(), grid.data(), one.data(), W, H);
    EXPECT_EQ(std::memcmp(one.data(), two.data(), one.size() * 4), 0) << target;
  });
}

// Plain transcription of the operator's formula, one output value at a time.
float referenceWarp(const std::vector<float>& p, const std::vector<float>& grid, int W, int H, int c, int y, int x) {
  // Reads outside the image repeat the nearest edge pixel, each axis clamped on its own.
  auto P = [&](int ch, int yy, int xx) {
    yy = std::min(std::max(yy, 0), H - 1);
    xx = std::min(std::max(xx, 0), W - 1);
    return p[(size_t(ch) * H + yy) * W + xx];
  };
  // Four values for one pixel: the sample, its second difference in x, the one in y, and the mixed
  // one. The grouping (a - (b + b)) + c is part of the contract, since another order may round
  // differently and the comparison is on bits.
  auto record = [&](int ch, int px, int py, float* v) {
    auto n = [&](int dx, int dy) { return P(ch, py + dy, px + dx); };
    v[0] = n(0, 0);
    v[1] = (n(-1, 0) - (n(0, 0) + n(0, 0))) + n(1, 0);
    v[2] = (n(0, -1) - (n(0, 0) + n(0, 0))) + n(0, 1);
    // L and R are the vertical second differences of the columns to the left and right. Combined
    // with the middle column's, v[2], they give the second difference in x of the second
    // difference in y.
    const float L = (n(-1, -1) - (n(-1, 0) + n(-1, 0))) + n(-1, 1);
    const float R = (n(1, -1) - (n(1, 0) + n(1, 0))) + n(1, 1);
    v[3] = (L - (v[2] + v[2])) + R;
  };
  const size_t i = size_t(y) * W + x;
  // Maps -1..1 to pixel positions with align_corners=0, so the range ends lie half a pixel outside
  // the outer centres: for W = 23, -1 gives -0.5 and 1 gives 22.5.
  const float fx = ((grid[2 * i] + 1.0f) * float(W) - 1.0f) * 0.5f;
  const float fy = ((grid[2 * i + 1] + 1.0f) * float(H) - 1.0f) * 0.5f;
  // Picks the two neighbours and the weight of the second. Below 0 the weight is 0, so i0 alone
  // counts. Past the end the position is clamped first: 22.5 with n = 23 becomes 22, giving i0 =
  // i1 = 22 and weight 0. The min on i1 keeps a one-pixel axis in range.
  auto axis = [](float f, int n, int& i0, int& i1, float& w) {
    if (f < 0) {
      i0 = 0;
      i1 = std::min(1, n - 1);
      w = 0;
    } else {
      const float cl = std::min(f, float(n - 1));
      i0 = int(std::floor(cl));
      w = cl - float(i0);
      i1 = i0 < n - 1 ? i0 + 1 : n - 1;
    }
  };
  int x0, x1, y0, y1;
  float wx, wy;
  axis(fx, W, x0, x1, wx);
  axis(fy, H, y0, y1, wy);
  float a[4], b[4], d[4], e[4], I[4];
  record(c, x0, y0, a);
  record(c, x1, y0, b);
  record(c, x0, y1, d);
  record(c, x1, y1, e);
  for (int k = 0; k < 4; ++k) {
    // The four corners are added in this fixed order, starting from zero, because float addition
    // depends on order.
    float acc = 0;
    acc += a[k] * ((1 - wx) * (1 - wy));
    acc += b[k] * (wx * (1 - wy));
    acc += d[k] * ((1 - wx) * wy);
    acc += e[k] * (wx * wy);
    I[k] = acc;
  }
  // The fractions come from the unclamped position, unlike the weights above: at fx = -0.5 the
  // weight is 0 but fa is 0.5, so the correction still applies at the border.
  const float fa = fx - std::floor(fx), fb = fy - std::floor(fy);
  const float kx = (1 - fa) * fa * 0.5f, ky = (1 - fb) * fb * 0.5f;
  // Subtracting the weighted second differences removes the error of linear interpolation on a
  // parabola. For x^2 at 2.5, the blend of 4 and 9 is 6.5, kx is 0.125 and the second difference
  // is 2, giving 6.5 - 0.25 = 6.25, exactly 2.5 squared.
  return kx * ky * I[3] + ((I[0] - kx * I[1]) - ky * I[2]);
}

TEST(WarpDirectorKernel, EqualsThePlainFormulaBitForBit) {
  // Odd sides mean that a row is never a whole number of SIMD vectors, so leftover pixels are
  // compared too.
  const int H = 19, W = 23;
  const auto p = test::randomFloats(size_t(3) * H * W, -1.f, 1.f, 13);
  const auto grid = test::randomFloats(size_t(H) * W * 2, -1.3f, 1.3f, 14);
  test::forEachRunnableTarget([&](const char* target) {
    std::vector<float> out(size_t(3) * H * W);
    warpDirector(p.data(), grid.data(), out.data(), W, H);
    size_t mismatches = 0;
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const float want = referenceWarp(p, grid, W, H, c, y, x);
          // Comparing bytes also tells -0 from +0, which == would accept. Mismatches are counted
          // so that a broken kernel gives one failure per target, not one per pixel.
          mismatches += std::memcmp(&want, &out[(size_t(c) * H + y) * W + x], 4) != 0;
        }
    EXPECT_EQ(mismatches, 0u) << target;
  });
}

TEST(WarpDirectorKernel, PlanesAreTheSecondDifferences) {
  const int H = 4, W = 5;
  std::vector<float> p(size_t(3) * H * W);
  // channel 0: x^2 (Dxx = 2 inside), channel 1: y^2 (Dyy = 2), channel 2: x^2 y^2
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      p[size_t(y) * W + x] = float(x * x);
      p[size_t(H * W) + size_t(y) * W + x] = float(y * y);
      p[size_t(2 * H * W) + size_t(y) * W + x] = float(x * x * y * y);
    }
  std::vector<float> planes(size_t(H) * W * 12);
  warpDirectorPlanesBand(p.data(), planes.data(), W, H, 0, H);
  // Pixel (2,2) has its eight neighbours inside the 5 by 4 image, so no clamping enters. Channel c
  // starts at r[4 * c]; for channel 0 the x difference is 1 - 8 + 9 = 2.
  const float* r = planes.data() + (size_t(2) * W + 2) * 12;  // interior pixel (2,2)
  EXPECT_EQ(r[0], 4.f);
  EXPECT_EQ(r[1], 2.f);
  EXPECT_EQ(r[2], 0.f);
  EXPECT_EQ(r[4 + 1], 0.f);
  EXPECT_EQ(r[4 + 2], 2.f);
  EXPECT_EQ(r[8 + 3], 4.f);  // d2/dx2 d2/dy2 of x^2 y^2
  const float* corner = planes.data();  // (0,0): edge-clamped neighbours
  EXPECT_EQ(corner[1], 1.f);            // (0 - 0) + 1
}

// A lone WarpDirector node with every dimension symbolic.
std::vector<uint8_t> loneWarpDirector() { return test::loneSymbolicNode("WarpDirector", "P_rgb"); }

// Two threads run one session on different inputs, so scratch memory shared between runs would mix
// their results.
TEST(WarpDirectorKernel, ConcurrentRunsOfOneSessionKeepTheirOwnResults) {
  auto session = test::makeSession(loneWarpDirector(), 1);
  const int S = 384;
  auto feeds = [&](uint32_t seed) {
    return std::vector<test::Feed>{{"P_rgb", {1, 3, S, S}, test::randomFloats(size_t(3) * S * S, 0, 1, seed)},
                                   {"grid", {1, S, S, 2}, test::randomFloats(size_t(S) * S * 2, -1, 1, seed + 1)}};
  };
  const auto feedsA = feeds(1), feedsB = feeds(7);
  // The expected results are taken one after the other, before the threads start. They must
  // differ, or a result delivered to the wrong thread would go unnoticed.
  const auto wantA = test::runSession(session, feedsA, {"Y"})[0].data;
  const auto wantB = test::runSession(session, feedsB, {"Y"})[0].data;
  ASSERT_NE(wantA, wantB);
  // Both threads add to this count, hence the atomic; the assertion waits until they have joined.
  std::atomic<int> wrong{0};
  auto worker = [&](const std::vector<test::Feed>& f, const std::vector<float>& want) {
    for (int i = 0; i < 6; ++i)
      if (test::runSession(session, f, {"Y"})[0].data != want) ++wrong;
  };
  std::thread a(worker, std::cref(feedsA), std::cref(wantA));
  std::thread b(worker, std::cref(feedsB), std::cref(wantB));
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WarpDirectorKernel, BatchItemsAreWarpedIndependently) {
  auto session = test::makeSession(loneWarpDirector());
  const int H = 21, W = 17;
  // Floats per batch item: 3 * 21 * 17 = 1071 for the image and 714 for the grid, so item 1 starts
  // at those offsets.
  const size_t pn = size_t(3) * H * W, gn = size_t(H) * W * 2;
  const auto p = test::randomFloats(2 * pn, 0, 1, 3);
  const auto g = test::randomFloats(2 * gn, -1.1f, 1.1f, 4);
  const auto both = test::runSession(session, {{"P_rgb", {2, 3, H, W}, p}, {"grid", {2, H, W, 2}, g}}, {"Y"})[0];
  ASSERT_EQ(both.shape, (std::vector<int64_t>{2, 3, H, W}));
  for (size_t n = 0; n < 2; ++n) {
    const std::vector<float> pi(p.begin() + long(n * pn), p.begin() + long((n + 1) * pn));
    const std::vector<float> gi(g.begin() + long(n * gn), g.begin() + long((n + 1) * gn));
    std::vector<float> want(pn);
    // Running the kernel directly on each item's slice gives the expected output, and the
    // comparison is exact: an item that used the other's grid or image would differ.
    warpDirector(pi.data(), gi.data(), want.data(), W, H);
    EXPECT_EQ(std::vector<float>(both.data.begin() + long(n * pn), both.data.begin() + long((n + 1) * pn)), want);
  }
}

TEST(WarpDirectorKernel, FourChannelSourceIsRefused) {
  auto s = test::makeSession(loneWarpDirector());
  const test::Feed p{"P_rgb", {1, 4, 6, 5}, std::vector<float>(4 * 6 * 5, 0.5f)};
  // This grid matches the source's 6 by 5 size, which leaves the channel count as the sole ground
  // for refusal.
  const test::Feed g{"grid", {1, 6, 5, 2}, std::vector<float>(6 * 5 * 2, 0.f)};
  try {
    test::runSession(s, {p, g}, {"Y"});
    // Reached just when the run does not throw; without it the test would pass silently.
    FAIL() << "a 4-channel source ran";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(std::string(kCustomOpDomain) +
                                         "::WarpDirector: this node warps the director's 3-channel source and the "
                                         "graph handed it C=4. REFUSING rather than writing a frame nobody asked for."),
              std::string::npos)
        << e.what();
  }
  // three channels run, with a grid of the source's own size only
  const test::Feed p3{"P_rgb", {1, 3, 6, 5}, std::vector<float>(3 * 6 * 5, 0.5f)};
  const test::Feed small{"grid", {1, 5, 5, 2}, std::vector<float>(5 * 5 * 2, 0.f)};
  try {
    test::runSession(s, {p3, small}, {"Y"});
    FAIL() << "a grid of another size ran";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("WarpDirector: input [1,3,6,5] and grid [1,5,5,2] do not match"),
              std::string::npos)
        << e.what();
  }
  // The same session still works after two refused runs. A zero grid samples the centre, x = 2 and
  // y = 2.5; on a constant image the second differences are 0 and the weights sum to 1, so the
  // result stays 0.5.
  const auto out = test::runSession(s, {p3, g}, {"Y"})[0];
  for (float v : out.data) EXPECT_FLOAT_EQ(v, 0.5f);
}

}  // namespace
}  // namespace zu
