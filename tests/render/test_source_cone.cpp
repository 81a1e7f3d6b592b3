/*
 * These tests cut a model in two at the Concat that reads P_rgb, and check that the halves still
 * compute what the whole did. findSourceConeBoundary names the cut tensor, buildSourceConePrep
 * yields the graph from P_rgb up to it, and buildSourceConePerFrame yields the rest, with that
 * tensor as an input. The cases run in that order on fixture graphs, then compare outputs in ONNX
 * Runtime. The refusal cases expect both builders to give the same reason for a graph that cannot
 * be cut.
 */
#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "render/graph/zu_onnx_wire.h"
#include "render/graph/zu_source_cone.h"

namespace zu {
namespace {

TEST(SourceConeBoundary, CountsConcatsReadingTheSource) {
  // Starting from a non-empty string shows that the name is overwritten, and emptied when the
  // count is not 1. It is set again before the last case because the two-Concat case has just
  // emptied it.
  std::string name = "stale";
  EXPECT_EQ(findSourceConeBoundary(test::readFixture("warp"), name), 1);
  EXPECT_EQ(name, "src");
  EXPECT_EQ(findSourceConeBoundary(test::readFixture("warp_two_concats"), name), 2);
  EXPECT_EQ(name, "");
  name = "stale";
  EXPECT_EQ(findSourceConeBoundary(test::readFixture("lip"), name), 0);
  EXPECT_EQ(name, "");
}

namespace {

// Every initializer of a split graph is read by one of its nodes, and every initializer its
// nodes read is there.
void expectInitializersAreExactlyTheReadOnes(const std::vector<uint8_t>& split, const std::set<std::string>& original) {
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits, readInits;
  gsReadGraph(gsGraphOf(split), nodes, inputs, inits);
  // Inputs that were not initializers of the original graph are skipped, since they are graph
  // inputs or node outputs. Comparing whole sets then catches both a leftover initializer and a
  // missing one.
  for (const auto& n : nodes)
    for (const auto& in : n.inputs)
      if (original.count(in)) readInits.insert(in);
  EXPECT_EQ(inits, readInits);
}

}  // namespace

TEST(SourceConeSplit, PrepThenPerFrameEqualsTheWholeGraph) {
  const auto model = test::readFixture("warp");
  std::string name, reason;
  ASSERT_EQ(findSourceConeBoundary(model, name), 1);
  std::vector<uint8_t> prep, perFrame;
  ASSERT_TRUE(buildSourceConePrep(model, name, prep, reason)) << reason;

  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  gsReadGraph(gsGraphOf(prep), nodes, inputs, inits);
  std::vector<std::string> ops;
  for (const auto& n : nodes) ops.push_back(n.opType);
  EXPECT_EQ(ops, (std::vector<std::string>{"Constant", "Pad", "Conv", "Concat"}));
  EXPECT_EQ(inputs, (std::set<std::string>{"P_rgb"}));
  std::set<std::string> originalInits;
  {
    // The inner scope keeps this second read away from nodes and inputs, so only the original
    // initializer names survive it.
    std::vector<GsNodeInfo> n0;
    std::set<std::string> i0;
    gsReadGraph(gsGraphOf(model), n0, i0, originalInits);
  }
  // Without this, a prep graph stripped of its initializers and of their readers would pass the
  // set comparison below, empty against empty.
  EXPECT_FALSE(inits.empty());
  expectInitializersAreExactlyTheReadOnes(prep, originalInits);

  auto sPrep = test::makeSession(prep);
  ASSERT_EQ(sPrep.GetOutputCount(), 1u);
  EXPECT_EQ(std::string(sPrep.GetOutputNameAllocated(0, Ort::AllocatorWithDefaultOptions()).get()), "src");

  // Unequal sides make swapped height and width show up in the shape checks.
  const int H = 37, W = 29;
  // ONNX Runtime infers the boundary's static shape through the symbolic output declaration.
  EXPECT_EQ(sPrep.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 12, H, W}));
  const test::Feed p{"P_rgb", {1, 3, H, W}, test::randomFloats(size_t(3) * H * W, 0, 1, 31)};
  const test::Feed g{"grid_in", {1, H, W, 2}, test::randomFloats(size_t(H) * W * 2, -1.1f, 1.1f, 32)};
  const auto boundary = test::runSession(sPrep, {p}, {"src"})[0];
  ASSERT_EQ(boundary.shape, (std::vector<int64_t>{1, 12, H, W}));

  // The shape comes from the prep run itself, so the second half declares its input with the
  // dimensions the first half really delivers.
  ASSERT_TRUE(buildSourceConePerFrame(model, name, boundary.shape.data(), 4, perFrame, reason)) << reason;
  // The containers are reused, so gsReadGraph has to replace their contents: a P_rgb left over
  // from the prep graph would fail the next check.
  gsReadGraph(gsGraphOf(perFrame), nodes, inputs, inits);
  EXPECT_EQ(inputs, (std::set<std::string>{"grid_in", "src"}));
  EXPECT_EQ(ldInputDims(gsGraphOf(perFrame), "src"), boundary.shape);
  expectInitializersAreExactlyTheReadOnes(perFrame, originalInits);
  for (const auto& n : nodes) {
    EXPECT_NE(n.opType, "Concat");
    EXPECT_NE(n.opType, "Pad");
  }
  auto sPer = test::makeSession(perFrame);
  auto sWhole = test::makeSession(model);
  const test::Feed src{"src", boundary.shape, boundary.data};
  const auto split = test::runSession(sPer, {src, g}, {"out"})[0];
  const auto whole = test::runSession(sWhole, {p, g}, {"out"})[0];
  EXPECT_LE(test::maxAbsDiff(split.data, whole.data), 1e-6f);
}

TEST(SourceConeSplit, Refusals) {
  const struct {
    const char* fixture;
    const char* boundary;
    const char* reason;
  } cases[] = {
      {"lip", "src", "no P_rgb input"},
      {"warp_prgb_outside", "src", "P_rgb is also read outside the cone by Identity '/other/copy'"},
      {"warp_escapes", "src", "cone value 'D' escapes to Identity '/other/dcopy'"},
      {"warp_cone_input", "src", "cone reads graph input 'aux'"},
  };
  for (const auto& c : cases) {
    const auto model = test::readFixture(c.fixture);
    // perFrame starts with a marker byte so that the last check in the loop can show a refusal
    // leaves the output untouched.
    std::vector<uint8_t> prep{1, 2, 3}, perFrame{4};
    std::string reason;
    EXPECT_FALSE(buildSourceConePrep(model, c.boundary, prep, reason)) << c.fixture;
    EXPECT_EQ(reason, c.reason) << c.fixture;
    const int64_t dims[4] = {1, 12, 37, 29};
    // Cleared so that the second builder cannot pass on the text left by the first.
    reason.clear();
    EXPECT_FALSE(buildSourceConePerFrame(model, c.boundary, dims, 4, perFrame, reason)) << c.fixture;
    EXPECT_EQ(reason, c.reason) << c.fixture;
    EXPECT_EQ(perFrame, std::vector<uint8_t>{4});
  }
  // A boundary that only a Constant produces: nothing of the graph depends on P_rgb.
  std::vector<uint8_t> graph, constant;
  const float v = 2.f;
  std::vector<uint8_t> tensor, valueAttr;
  // The ONNX messages are written field by field: a float tensor without dims, hence a scalar,
  // wrapped as the Constant's value attribute.
  gsPutVarintField(tensor, 2, 1);
  gsPutBytes(tensor, 9, &v, 4);
  gsPutStr(valueAttr, 1, "value");
  gsPutBytes(valueAttr, 5, tensor.data(), tensor.size());
  gsPutVarintField(valueAttr, 20, 4);
  std::vector<uint8_t> attrs;
  gsPutBytes(attrs, 5, valueAttr.data(), valueAttr.size());
  hcNode(graph, "Constant", {}, "k", "kconst", attrs);
  hcNode(graph, "Identity", {"k"}, "out", "kid", {});
  // P_rgb is declared although no node reads it; otherwise the refusal would be "no P_rgb input"
  // and the empty cone would not be reached.
  const int64_t d[4] = {1, 3, 4, 4};
  gsPutTensorValueInfo(graph, 11, "P_rgb", d, 4);
  gsPutBytes(constant, 7, graph.data(), graph.size());
  std::vector<uint8_t> prep;
  std::string why;
  EXPECT_FALSE(buildSourceConePrep(constant, "k", prep, why));
  EXPECT_EQ(why, "empty cone");
  // Zero bytes parse as a model without fields, so the refusal is about the absent graph and
  // nothing throws.
  std::vector<uint8_t> noGraph, out;
  std::string reason;
  EXPECT_FALSE(buildSourceConePrep(noGraph, "src", out, reason));
  EXPECT_EQ(reason, "no graph");
}

}  // namespace
}  // namespace zu
