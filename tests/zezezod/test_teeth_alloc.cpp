// Once warm, the teeth pass allocates nothing per frame: neither the blend head's forward pass
// (its convolutions and pool jobs) nor a whole push through retrieval, head and write-back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/allocation_counter.h"
#include "teeth_synth.h"
#include "teeth_test_util.h"
#include "zezezod/zu_blend_head.h"
#include "zezezod/zu_lip_contour.h"

namespace {

using namespace teeth_test;
using zu::testcommon::allocationsDuring;

// The first forward runs outside the counter, so buffers that are sized on first use do not count.
// The second gets the same inputs and writes to the same outputs, which lets one call check both
// the allocation count and the result.
TEST(TeethAllocations, WarmBlendHeadForwardAllocatesNothing) {
  // Wider than a vector and with a row count that splits unevenly over the pool.
  const int H = 18, W = 44, count = 5, F = H * W;
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> cands(static_cast<size_t>(count) * 3 * F), query(3 * F);
  for (float& v : cands) v = u(rng);
  for (float& v : query) v = u(rng);
  std::vector<uint8_t> support(F, 1);
  zu::tessera::BlendHeadForward head(seededHead(7), H, W, 8);
  // One plane per candidate plus one more: 6 planes of 18 * 44 = 792 floats here. A buffer of only
  // count planes would be too small.
  std::vector<float> synth(3 * F), weights(static_cast<size_t>(count + 1) * F);
  head.forward(cands.data(), count, query.data(), support.data(), synth.data(), weights.data());
  // Copied before counting starts, because the copy itself allocates and the counted call
  // overwrites synth.
  const std::vector<float> first = synth;
  const long n = allocationsDuring(
      [&] { head.forward(cands.data(), count, query.data(), support.data(), synth.data(), weights.data()); });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(synth, first) << "the warm call must compute the same blend";
}

TEST(TeethAllocations, WarmPushAllocatesNothing) {
  zu::tessera::TeethPass pass(flatBank({{200, 200, 200}, {120, 110, 100}, {230, 225, 220}, {205, 200, 198}}),
                              seededHead(2), smallConfig(3));
  const Frame a = mouthFrame({210, 208, 205});
  const Frame b = mouthFrame({190, 185, 180});
  zu::tessera::FrameResult r;
  int frame = 0;
  // Results lag one push behind, so after frames 0, 1 and 2 (a, b, a) r describes frame 1. Three
  // pushes also exercise the carry from one frame to the next before anything is counted.
  for (; frame < 3; ++frame) pass.push(frame, (frame % 2 ? b : a).rgb.data(), (frame % 2 ? b : a).mask.data(), nullptr, &r);
  ASSERT_FALSE(r.skipped) << r.reason;
  const long n = allocationsDuring([&] {
    // The index runs on to 3 and 4 without a gap, so the frames stay consecutive and the counted
    // pushes still take the carried-set path.
    for (int i = 0; i < 2; ++i, ++frame)
      pass.push(frame, (frame % 2 ? b : a).rgb.data(), (frame % 2 ? b : a).mask.data(), nullptr, &r);
  });
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(r.skipped) << r.reason;
  EXPECT_EQ(r.count, 3);
}

TEST(TeethAllocations, WarmLipContourRasterAllocatesNothing) {
  // With and without an anchor map: both deform the polygon through per-call scratch.
  std::string W = "[", b = "[";
  // Builds eight rows of W, alternating between the two patterns, and b = 0 to 7. The comma goes
  // before each element but the first, which keeps both arrays valid JSON.
  for (int j = 0; j < 8; ++j) {
    W += std::string(j ? "," : "") + (j % 2 ? "[0, 2, 0, 0]" : "[2, 0, 0, 0]");
    b += std::string(j ? "," : "") + std::to_string(j);
  }
  const std::string withMap = teeth_test::lipTemplate(
      ", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"anchor-linear\", \"lip_idx\": [13, 14], "
      "\"W\": " + W + "], \"b\": " + b + "], \"canvas\": 128}");
  for (const std::string& text : {teeth_test::lipTemplate(), withMap}) {
    const auto lc = zu::tessera::LipContour::fromTemplateJson(text, 128);
    std::vector<float> open(128 * 128), wide(128 * 128);
    const auto kpOpen = teeth_test::lipFrame(0.0f, 0.0f, 0.5f, 0.25f);
    const auto kpWide = teeth_test::lipFrame(0.1f, 0.05f, 0.6f, 0.3f);
    lc.contourF32Canvas(kpWide.data(), wide.data());  // warm on the larger box
    lc.contourF32Canvas(kpOpen.data(), open.data());
    const std::vector<float> first = open;
    // Both boxes are drawn again in the warm-up order, so the smaller contour once more follows
    // the larger one and stale scratch would show up in open.
    const long n = allocationsDuring([&] {
      lc.contourF32Canvas(kpWide.data(), wide.data());
      lc.contourF32Canvas(kpOpen.data(), open.data());
    });
    EXPECT_EQ(n, 0) << text;
    EXPECT_EQ(open, first) << "the warm call must rasterise the same contour";
  }
}

}  // namespace
