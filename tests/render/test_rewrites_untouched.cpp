#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_graph_normalise.h"
#include "render/graph/zu_warp.h"

namespace zu {
namespace {

// A graph that none of the load-time patterns matches passes every rewrite byte for byte.
TEST(LoadTimeRewrites, UnmatchedGraphComesOutByteIdentical) {
  for (const char* name : {"gs_nearest", "int8ref_basic", "cubic_two", "blend_attr"}) {
    const auto original = test::readFixture(name);
    auto model = original;
    std::string reason;
    int canvas = 0, batch = 0;
    EXPECT_EQ(rewriteWarpBlockToCustomOp(model, reason), 0) << name;
    EXPECT_FALSE(reason.empty()) << name;
    EXPECT_EQ(rewriteGridSampleToFast(model), 0) << name;
    EXPECT_EQ(normaliseStudentBlend(model), 0) << name;
    EXPECT_EQ(rewriteHeadCubicResize(model), 0) << name;
    reason.clear();
    EXPECT_EQ(rewriteBindLipContour(model, reason, &canvas, &batch), 0) << name;
    EXPECT_FALSE(reason.empty()) << name;
    EXPECT_EQ(model, original) << name;
  }
}

// Corrupt bytes throw the reader's messages from every rewrite rather than being misread.
TEST(LoadTimeRewrites, CorruptModelThrows) {
  auto model = test::readFixture("warp");
  model.resize(model.size() / 2);  // the graph field now runs past the end
  std::string reason;
  int canvas = 0, batch = 0;
  auto m = model;
  EXPECT_THROW(rewriteGridSampleToFast(m), std::runtime_error);
  EXPECT_THROW(rewriteWarpBlockToCustomOp(m, reason), std::runtime_error);
  EXPECT_THROW(normaliseStudentBlend(m), std::runtime_error);
  EXPECT_THROW(rewriteHeadCubicResize(m), std::runtime_error);
  EXPECT_THROW(rewriteBindLipContour(m, reason, &canvas, &batch), std::runtime_error);
  EXPECT_THROW(graphHasBakedGridSampleFast(m), std::runtime_error);
  EXPECT_EQ(m, model);
}

}  // namespace
}  // namespace zu
