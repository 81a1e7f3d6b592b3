/*
 * Runs three rewrites that edit a serialized ONNX model in place: a blend MatMul turned into Gemm,
 * a cubic Resize turned into Pad, Conv and DepthToSpace, and a lip mask input tied into the
 * compose step. A test usually reads fixture bytes, keeps one copy as the original, rewrites the
 * other, and then checks the node list parsed back from the new bytes. Accepted rewrites of
 * fixtures are also run in ONNX Runtime beside the original on equal feeds. A refused rewrite has
 * to return 0 and, for the fixtures, leave the bytes exactly as they were.
 */
#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "render/graph/zu_graph_normalise.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu {
namespace {

// gsReadGraph also fills the sets of input and initializer names. They are collected here because
// the call needs them, then dropped, since the callers look at nodes alone.
std::vector<GsNodeInfo> nodesOf(const std::vector<uint8_t>& model) {
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> in, init;
  gsReadGraph(gsGraphOf(model), nodes, in, init);
  return nodes;
}

// ---------------------------------------------------------------- student blend

TEST(StudentBlend, OnlyTheBareBlendMatMulBecomesGemm) {
  // count is the number of nodes the rewrite should report. A zero row also demands unchanged
  // bytes, so a near match may not be partly edited and then abandoned.
  const struct {
    const char* fixture;
    int count;
  } cases[] = {{"blend", 1}, {"blend_onnx_domain", 1}, {"blend_other_domain", 0}, {"blend_attr", 0},
               {"blend_other_name", 0}};
  for (const auto& c : cases) {
    const auto original = test::readFixture(c.fixture);
    auto model = original;
    EXPECT_EQ(normaliseStudentBlend(model), c.count) << c.fixture;
    if (c.count == 0) {
      EXPECT_EQ(model, original) << c.fixture;
      continue;
    }
    const auto nodes = nodesOf(model);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].opType, "Gemm");
    // The result must sit in the default domain even where the fixture was accepted with a
    // different spelling of it. Field 3 of a node is its name, which has to survive so that the
    // layer can still be found by it.
    EXPECT_EQ(gsNodeDomain(hcPayload(nodes[0].whole)), "");
    EXPECT_EQ(gsFirstStr(hcPayload(nodes[0].whole), 3), "/s2/blend");
    EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"A", "B"}));
    auto sOrig = test::makeSession(original);
    auto sGemm = test::makeSession(model);
    // A is 4x8 and B is 8x5, so Y has 20 values, each a sum of 8 products. The two operators may
    // add those products in another order, hence a small tolerance instead of equality.
    const std::vector<test::Feed> feeds{{"A", {4, 8}, test::randomFloats(32, -1, 1, 1)},
                                        {"B", {8, 5}, test::randomFloats(40, -1, 1, 2)}};
    EXPECT_LE(test::maxAbsDiff(test::runSession(sOrig, feeds, {"Y"})[0].data,
                               test::runSession(sGemm, feeds, {"Y"})[0].data),
              1e-5f);
  }
}

// ---------------------------------------------------------------- head cubic resize

TEST(HeadCubicResize, TapsForTheDefaultCoefficient) {
  // In a 2x half-pixel upscale, output 0 lies at (0 + 0.5) / 2 - 0.5 = -0.25, a fraction of 0.75
  // past source pixel -1. Its four cubic taps cover pixels -2 to 1, so the last of the five slots
  // is 0. Output 1 lies at 0.25 and is the mirror image. The weights are exact binary fractions
  // that sum to 1, which is why plain equality works on doubles.
  const auto even = hcTaps(0.75, -0.75);
  const auto odd = hcTaps(0.25, -0.75);
  const std::array<double, 5> wantEven{-0.03515625, 0.26171875, 0.87890625, -0.10546875, 0};
  const std::array<double, 5> wantOdd{0, -0.10546875, 0.87890625, 0.26171875, -0.03515625};
  EXPECT_EQ(even, wantEven);
  EXPECT_EQ(odd, wantOdd);
}

TEST(HeadCubicResize, MatchesOnnxRuntimeCubicResize) {
  for (const char* name : {"cubic", "cubic_const_scales", "cubic_coeff", "cubic_unnamed"}) {
    const auto original = test::readFixture(name);
    auto model = original;
    ASSERT_EQ(rewriteHeadCubicResize(model), 1) << name;
    const auto nodes = nodesOf(model);
    std::vector<std::string> ops, names;
    for (const auto& n : nodes) {
      ops.push_back(n.opType);
      names.push_back(gsFirstStr(hcPayload(n.whole), 3));
    }
    // Nodes in front of the resize stay in the graph, so the replacement is looked for at the end
    // of the list. Their order matters too: padding must come before the convolution, and the
    // shuffle to the larger size after it.
    const size_t at = ops.size() - 3;
    EXPECT_EQ(std::vector<std::string>(ops.begin() + long(at), ops.end()),
              (std::vector<std::string>{"Pad", "Conv", "DepthToSpace"}))
        << name;
    // New node names are built from the name of the replaced Resize. A node without a name falls
    // back to "/Resize", so the three names are still predictable.
    const std::string base = std::string(name) == "cubic_unnamed" ? "/Resize" : "/head/up";
    EXPECT_EQ(names[at], base + "/pad");
    EXPECT_EQ(names[at + 1], base + "/dwconv");
    EXPECT_EQ(names[at + 2], base + "/d2s");
    // The last new node takes over the output name Y, so whatever reads Y, here the graph output,
    // needs no edit.
    EXPECT_EQ(nodes.back().outputs, (std::vector<std::string>{"Y"}));

    auto sOrig = test::makeSession(original);
    auto sNew = test::makeSession(model);
    // Height 11 and width 9 differ, so swapped axes would show up in the shape check as well as in
    // the values.
    const std::vector<test::Feed> feeds{{"X", {1, 3, 11, 9}, test::randomFloats(3 * 11 * 9, -1, 1, 9)}};
    const auto want = test::runSession(sOrig, feeds, {"Y"})[0];
    const auto got = test::runSession(sNew, feeds, {"Y"})[0];
    EXPECT_EQ(got.shape, want.shape);
    EXPECT_LE(test::maxAbsDiff(got.data, want.data), 1e-5f) << name;
  }
}

TEST(HeadCubicResize, LeavesOtherResizesAlone) {
  for (const char* name : {"cubic_two", "cubic_scales123", "cubic_roi", "cubic_no_conv", "warp", "lip"}) {
    const auto original = test::readFixture(name);
    auto model = original;
    EXPECT_EQ(rewriteHeadCubicResize(model), 0) << name;
    EXPECT_EQ(model, original) << name;
    // As the bytes equal the original here, this shows that the fixture is a loadable model, and
    // that the refusal came from its structure and not from damaged input.
    EXPECT_NO_THROW(test::makeSession(model)) << name;
  }
}

// ---------------------------------------------------------------- lip contour binding

TEST(LipContourBinding, BoundGraphComposesWithTheMask) {
  const auto original = test::readFixture("lip");
  auto model = original;
  std::string reason;
  // Both start at -1, a value the checks below would reject, so a rewrite that forgot to fill them
  // cannot pass by luck.
  int canvas = -1, batch = -1;
  ASSERT_NE(rewriteBindLipContour(model, reason, &canvas, &batch), 0) << reason;
  EXPECT_EQ(canvas, 16);
  EXPECT_EQ(batch, 1);
  // The new input is shaped {batch, 1, canvas, canvas}, so the reported batch 1 and canvas 16 must
  // come back as {1, 1, 16, 16}.
  const auto lipDims = ldInputDims(gsGraphOf(model), kLipDeliveryInput);
  EXPECT_EQ(lipDims, (std::vector<int64_t>{1, 1, 16, 16}));

  const int S = 16;
  const test::Feed a{"imgA", {1, 3, S, S}, test::randomFloats(3 * S * S, 0, 1, 21)};
  const test::Feed b{"imgB", {1, 3, S, S}, test::randomFloats(3 * S * S, 0, 1, 22)};
  const test::Feed kp{"kp_driving", {1, 63}, test::randomFloats(63, -1, 1, 23)};
  auto sOrig = test::makeSession(original);
  auto sBound = test::makeSession(model);
  auto sRef = test::makeSession(test::readFixture("lip_reference"));  // Min(alpha, lip_delivery) by hand
  const auto plain = test::runSession(sOrig, {a, b, kp}, {"out"})[0];
  // Min(alpha, 1) equals alpha wherever alpha is at most 1, so a mask of ones has to reproduce the
  // unbound output bit for bit.
  const test::Feed ones{kLipDeliveryInput, {1, 1, S, S}, std::vector<float>(S * S, 1.f)};
  EXPECT_EQ(test::runSession(sBound, {a, b, kp, ones}, {"out"})[0].data, plain.data);
  const test::Feed mask{kLipDeliveryInput, {1, 1, S, S}, test::randomFloats(S * S, 0, 1, 24)};
  const auto bound = test::runSession(sBound, {a, b, kp, mask}, {"out"})[0];
  EXPECT_EQ(bound.data, test::runSession(sRef, {a, b, kp, mask}, {"out"})[0].data);
  // Without this check the equality above could be empty: were the mask above alpha everywhere,
  // Min would pick alpha in both graphs and the mask would go untested.
  EXPECT_GT(test::maxAbsDiff(bound.data, plain.data), 0.05f);  // the mask does bite
}

TEST(LipContourBinding, Refusals) {
  const struct {
    const char* fixture;
    const char* reason;
  } cases[] = {
      {"lip_has_input", "the graph already carries an input named lip_delivery"},
      {"lip_not_one", "the graph does not carry the unified compose tail"},
      {"warp", "the graph does not carry the unified compose tail"},
      {"lip_unordered",
       "self-check: node 1 reads 'lo' produced at 8 — the rewritten graph is not topologically ordered"},
  };
  for (const auto& c : cases) {
    const auto original = test::readFixture(c.fixture);
    auto model = original;
    std::string reason;
    int canvas = 0, batch = 0;
    // The self-check case fails on the rewritten graph, that is, after the edit was worked out.
    // The caller's model must still hold its old bytes, so a late refusal may not leave a
    // half-done result behind.
    EXPECT_EQ(rewriteBindLipContour(model, reason, &canvas, &batch), 0) << c.fixture;
    EXPECT_EQ(reason, c.reason) << c.fixture;
    EXPECT_EQ(model, original) << c.fixture;
    EXPECT_NO_THROW(test::makeSession(model)) << c.fixture;
  }
  std::vector<uint8_t> empty;
  std::string reason;
  EXPECT_EQ(rewriteBindLipContour(empty, reason, nullptr, nullptr), 0);
  EXPECT_EQ(reason, "no graph");
}

TEST(LipContourBinding, AlphaWithoutProducerAndMissingCanvas) {
  // compose = Mul(alpha_in, A) + Mul(Sub(1, alpha_in), B) where alpha_in is a graph input
  auto tail = [](bool clipped, bool withCanvas, bool withSource = false) {
    // clipped gives alpha a producer, Mul then Clip; otherwise alpha is the graph input alpha_in.
    // withCanvas makes ell_base a square 2x2 initializer from which the canvas can be read, and
    // withSource adds an 8x8 P_rgb input as the other place to find it.
    std::vector<uint8_t> graph, model;
    const float one = 1.f;
    hcInit(graph, "one", 1, {}, &one, 4);
    if (clipped) {
      const std::vector<float> base(4, 0.5f);
      if (withCanvas) hcInit(graph, "ell_base", 1, {1, 1, 2, 2}, base.data(), 16);
      else hcInit(graph, "ell_base", 1, {1, 1, 2, 3}, base.data(), 16);
      hcNode(graph, "Mul", {"ell_base", "g"}, "ell", "e", {});
      hcNode(graph, "Clip", {"ell"}, "alpha", "c", {});
    }
    const std::string alpha = clipped ? "alpha" : "alpha_in";
    hcNode(graph, "Sub", {"one", alpha}, "inv", "s", {});
    hcNode(graph, "Mul", {alpha, "A"}, "ma", "m1", {});
    hcNode(graph, "Mul", {"inv", "B"}, "mb", "m2", {});
    hcNode(graph, "Add", {"ma", "mb"}, "out", "add", {});
    const int64_t d[4] = {1, 1, 2, 2};
    // Field 11 of a graph is an input and field 12 an output. The model wraps the graph as field 7
    // and carries nothing else, which is enough because these bytes are parsed but not loaded into
    // a session.
    for (const char* in : {"alpha_in", "g", "A", "B"}) gsPutTensorValueInfo(graph, 11, in, d, 4);
    if (withSource) {
      const int64_t p[4] = {1, 3, 8, 8};
      gsPutTensorValueInfo(graph, 11, "P_rgb", p, 4);
    }
    gsPutTensorValueInfo(graph, 12, "out", d, 4);
    gsPutBytes(model, 7, graph.data(), graph.size());
    return model;
  };
  std::string reason;
  auto m = tail(false, false);
  EXPECT_EQ(rewriteBindLipContour(m, reason, nullptr, nullptr), 0);
  EXPECT_EQ(reason, "the compose alpha 'alpha_in' has no producer node");
  m = tail(true, false);
  EXPECT_EQ(rewriteBindLipContour(m, reason, nullptr, nullptr), 0);
  EXPECT_EQ(reason, "cannot read the compose canvas off the graph");
  m = tail(true, false, true);  // no square initializer: the canvas is the source's spatial size
  int side = 0;
  EXPECT_EQ(rewriteBindLipContour(m, reason, &side, nullptr), 1) << reason;
  EXPECT_EQ(side, 8);
  m = tail(true, true);
  int canvas = 0, batch = -1;
  EXPECT_EQ(rewriteBindLipContour(m, reason, &canvas, &batch), 1) << reason;
  EXPECT_EQ(canvas, 2);
  EXPECT_EQ(batch, 0);  // no pooled64 / kp_driving input: unknown batch, written as a symbolic dim
  // Protobuf stores strings as plain bytes, so a text search over the model finds the symbolic
  // name given to dimension 0.
  const std::string text(m.begin(), m.end());
  EXPECT_NE(text.find("zu_hoist_d0"), std::string::npos);
}

}  // namespace
}  // namespace zu
