// The offline stream runner on its own: the keypoint plan (driver frame walk, skip, scale) and the
// render/paste ring with stages that record what they see (order, ring bound, crop integrity,
// failures at a chosen frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/error_of.h"
#include "session/zu_stream.h"
#include "session/zu_stream_plan.h"

namespace zu::stream {
namespace {

using testcommon::errorOf;

// nt rows of 63 floats: row r holds 100 r + j.
std::vector<float> targetRows(int nt) {
  std::vector<float> v(size_t(nt) * kKeypointFloats);
  for (size_t k = 0; k < v.size(); ++k) v[k] = float(100 * (k / kKeypointFloats) + k % kKeypointFloats);
  return v;
}

// T rows of deltas: row t holds 0.25 (t + 1) - 0.01 j.
std::vector<float> deltaRows(int T) {
  std::vector<float> v(size_t(T) * kKeypointFloats);
  for (size_t k = 0; k < v.size(); ++k) v[k] = 0.25f * float(k / kKeypointFloats + 1) - 0.01f * float(k % kKeypointFloats);
  return v;
}

TEST(StreamPlan, FramesOfSamples) {
  struct Case { int samples, frames; };
  for (const Case c : {Case{0, 0}, Case{-1, 0}, Case{-100000, 0}, Case{1, 1}, Case{640, 1}, Case{641, 2},
                       Case{1280, 2}, Case{2147483647, 3355444}}) {
    EXPECT_EQ(framesOfSamples(c.samples), c.frames) << c.samples;
  }
}

struct WalkCase {
  const char* name;
  int T, nt;
  unsigned skip;
  std::vector<int> driverFrames;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class StreamPlanWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(StreamPlanWalk, DriverFramesAndDrivenRows) {
  const WalkCase& c = GetParam();
  const std::vector<float> targets = targetRows(c.nt), deltas = deltaRows(c.T);
  const float scale = 0.5f;
  const KeypointPlan plan = planStreamFrames(deltas, c.T, targets.data(), c.nt, c.skip, scale);
  ASSERT_EQ(plan.driverFrame, c.driverFrames);
  for (int u = 0; u < plan.frames(); ++u) {
    const int si = c.driverFrames[size_t(u)];
    const int t = u + int(c.skip);
    for (int j = 0; j < kKeypointFloats; ++j) {
      const float xs = targets[size_t(si) * kKeypointFloats + size_t(j)];
      ASSERT_EQ(plan.target(u)[j], xs) << "frame " << u << " value " << j;
      ASSERT_EQ(plan.drivenRow(u)[j], xs + scale * deltas[size_t(t) * kKeypointFloats + size_t(j)])
          << "frame " << u << " value " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamPlanWalk,
    ::testing::Values(WalkCase{"empty", 0, 3, 0, {}}, WalkCase{"skipAll", 4, 3, 4, {}},
                      WalkCase{"skipPast", 4, 3, 9, {}}, WalkCase{"oneDriverFrame", 5, 1, 1, {0, 0, 0, 0}},
                      WalkCase{"threeSkipTwo", 5, 3, 2, {2, 0, 1}}, WalkCase{"wraps", 7, 3, 0, {0, 1, 2, 0, 1, 2, 0}},
                      WalkCase{"skipPastWrap", 9, 4, 5, {1, 2, 3, 0}}),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

TEST(StreamPlan, ScaleZeroDrivesAtTheTargets) {
  const std::vector<float> targets = targetRows(2), deltas = deltaRows(3);
  const KeypointPlan plan = planStreamFrames(deltas, 3, targets.data(), 2, 0, 0.0f);
  ASSERT_EQ(plan.frames(), 3);
  for (int u = 0; u < 3; ++u)
    for (int j = 0; j < kKeypointFloats; ++j) ASSERT_EQ(plan.drivenRow(u)[j], plan.target(u)[j]);
}

// Stages that stand for render and paste. Crop u is filled with u + 1 and the last value with
// its driver frame; paste checks that the crop it reads is still crop u while the render thread
// runs ahead, and writes frame bytes that name u.
class RecordingStages : public StreamStages {
 public:
  static constexpr int kSide = 8;
  int failRenderAt = -1, failPasteAt = -1, throwDeliverAt = -1;
  bool slowPaste = false;

  std::vector<int> delivered, rendered;
  std::vector<std::string> faults;
  std::atomic<int> pastesDone{0};
  int maxAhead = 0;

  int cropSide() const override { return kSide; }
  size_t frameBytes() const override { return 16; }
  const float* render(int si, const float*, const float*) override {
    const int u = int(rendered.size());
    rendered.push_back(si);
    maxAhead = std::max(maxAhead, u - pastesDone.load());
    if (u == failRenderAt) return nullptr;
    std::fill(crop_.begin(), crop_.end(), float(u + 1));
    crop_.back() = float(si);
    return crop_.data();
  }
  bool paste(int si, const float* crop, uint8_t* frame) override {
    const int u = pastesDone.load();
    if (u == failPasteAt) return false;
    checkCrop(u, si, crop);
    if (slowPaste) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    checkCrop(u, si, crop);  // still crop u after the render thread had time to refill the ring
    std::fill(frame, frame + frameBytes(), uint8_t(u));
    ++pastesDone;
    return true;
  }
  void deliver(int u, const uint8_t* frame) override {
    if (u == throwDeliverAt) throw std::runtime_error("host gave up");
    if (frame[0] != uint8_t(u)) faults.push_back("frame " + std::to_string(u) + " holds the bytes of another frame");
    delivered.push_back(u);
  }

 private:
  void checkCrop(int u, int si, const float* crop) {
    for (int k = 0; k + 1 < kSide * kSide * 3; ++k)
      if (crop[k] != float(u + 1)) {
        faults.push_back("paste " + std::to_string(u) + " read crop value " + std::to_string(crop[k]));
        return;
      }
    if (crop[kSide * kSide * 3 - 1] != float(si)) faults.push_back("paste " + std::to_string(u) + ": wrong driver frame");
  }
  std::vector<float> crop_ = std::vector<float>(kSide * kSide * 3);
};

KeypointPlan planOf(int frames, int nt) {
  static const std::vector<float> targets = targetRows(8);
  const std::vector<float> deltas = deltaRows(frames);
  return planStreamFrames(deltas, frames, targets.data(), nt, 0, 1.0f);
}

std::vector<int> upTo(int n) {
  std::vector<int> v(size_t(std::max(n, 0)));
  for (int i = 0; i < n; ++i) v[size_t(i)] = i;
  return v;
}

TEST(StreamRunner, DeliversEveryFrameInOrderThroughTheRing) {
  for (int frames : {1, 3, 4, 5, 37}) {
    for (bool slow : {false, true}) {
      SCOPED_TRACE("frames " + std::to_string(frames) + (slow ? " slow paste" : ""));
      RecordingStages stages;
      stages.slowPaste = slow;
      const KeypointPlan plan = planOf(frames, 3);
      EXPECT_EQ(runStream(plan, stages), frames);
      EXPECT_EQ(stages.delivered, upTo(frames));
      EXPECT_EQ(stages.rendered, plan.driverFrame);
      EXPECT_TRUE(stages.faults.empty()) << stages.faults.front();
      // Crop u is rendered only once crop u - 5 has been pasted: four wait in the ring, one is in hand.
      EXPECT_LE(stages.maxAhead, 4);
      if (slow && frames > 5) {
        EXPECT_EQ(stages.maxAhead, 4) << "the render thread never ran ahead";
      }
    }
  }
}

TEST(StreamRunner, EmptyPlanRendersNothing) {
  RecordingStages stages;
  EXPECT_EQ(runStream(planOf(0, 3), stages), 0);
  EXPECT_TRUE(stages.rendered.empty());
  EXPECT_TRUE(stages.delivered.empty());
}

// A paste failure at frame k: exactly k frames delivered, the render thread (possibly waiting for
// room in a full ring) is released and joined, and the run fails.
TEST(StreamRunner, PasteFailureAtFrameKDeliversKFrames) {
  for (int k : {0, 1, 3, 4, 5, 9}) {
    SCOPED_TRACE("k " + std::to_string(k));
    RecordingStages stages;
    stages.failPasteAt = k;
    stages.slowPaste = true;
    EXPECT_EQ(errorOf([&] { runStream(planOf(10, 3), stages); }), "render/paste failed");
    EXPECT_EQ(stages.delivered, upTo(k));
    EXPECT_LE(int(stages.rendered.size()), k + 5);  // four crops in the ring, one in hand
    EXPECT_TRUE(stages.faults.empty()) << stages.faults.front();
  }
}

// A render failure at frame k: the k crops made before it are still pasted and delivered.
TEST(StreamRunner, RenderFailureAtFrameKDeliversTheFramesBeforeIt) {
  for (int k : {0, 2, 6, 9}) {
    SCOPED_TRACE("k " + std::to_string(k));
    RecordingStages stages;
    stages.failRenderAt = k;
    EXPECT_EQ(errorOf([&] { runStream(planOf(10, 3), stages); }), "render/paste failed");
    EXPECT_EQ(stages.delivered, upTo(k));
    EXPECT_EQ(int(stages.rendered.size()), k + 1);
  }
}

TEST(StreamRunner, ThrowingDeliveryStopsTheRenderThread) {
  RecordingStages stages;
  stages.throwDeliverAt = 2;
  EXPECT_EQ(errorOf([&] { runStream(planOf(30, 3), stages); }), "host gave up");
  EXPECT_EQ(stages.delivered, upTo(2));
  EXPECT_LT(stages.rendered.size(), 30u);
}

}  // namespace
}  // namespace zu::stream
