// The motion engine's stream: readiness as audio arrives, the source-index walks, eager mode
// against the plain stream, and the diagnostics dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "audio/zu_motion_engine.h"
#include "common/env_guard.h"
#include "motion_fixture.h"
#include "zu/zu_motion.h"

namespace zu::test {
namespace {

using motion::kKp;
using motion::kMotion;

// Frames a plain stream may release after `samples`, worked out from the cadence alone: a step
// w runs once 640 w + 4480 samples exist and gives 5 conditioning rows; chunk c runs once the
// rows reach 70 c + 80 and leaves 80 + 70 c motion rows.
int plainReadyAfter(long samples) {
  int cond = 0;
  while (640L * cond + 4480 <= samples) cond += 5;
  int motion = 0;
  for (int c = 0; cond >= 70 * c + 80; ++c) motion = 80 + 70 * c;
  return std::max(std::min(motion - 11, cond - 1), 0);
}

MotionPtr create(const std::string& dir) {
  MotionPtr m(zu_motion_create(dir.c_str(), 1, nullptr));
  EXPECT_NE(m, nullptr) << zu_motion_last_error();
  return m;
}

TEST(MotionStream, ReadinessFollowsTheCadenceBlockByBlockAndEveryFrameAfterFinish) {
  MotionPtr m = create(motionKit());
  const std::vector<float> audio = speech(16000 * 10 + 100, 5);
  MotionPulled got;
  long pushed = 0;
  int checkedNonZero = 0;
  for (size_t at = 0; at < audio.size(); at += 1000) {
    const int n = static_cast<int>(std::min<size_t>(1000, audio.size() - at));
    ASSERT_EQ(zu_motion_push(m.get(), audio.data() + at, n), 1);
    pushed += n;
    const int expected = plainReadyAfter(pushed) - got.frames();
    ASSERT_EQ(zu_motion_avail(m.get()), expected) << "after " << pushed << " samples";
    checkedNonZero += expected > 0;
    if (at % 25000 == 0) pullAll(m.get(), got);  // pull now and then, so emitted frames count
  }
  EXPECT_GT(checkedNonZero, 10);
  EXPECT_EQ(zu_motion_total(m.get()), -1);
  zu_motion_finish(m.get());
  const int total = static_cast<int>((pushed + 639) / 640);
  EXPECT_EQ(zu_motion_total(m.get()), total);
  EXPECT_EQ(zu_motion_avail(m.get()), total - got.frames());
  pullAll(m.get(), got);
  EXPECT_EQ(got.frames(), total);
  EXPECT_EQ(zu_motion_avail(m.get()), 0);
}

struct WalkCase {
  const char* name;
  int start, dir, loop;
  std::vector<int> expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class MotionWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(MotionWalk, SourceIndicesRunAsTheWalkSays) {
  const WalkCase& c = GetParam();
  MotionPtr m = create(motionKit("nt3", "--nt 3"));
  ASSERT_EQ(zu_motion_nt(m.get()), 3);
  zu_motion_reset(m.get(), c.start, c.dir, c.loop);
  const std::vector<float> audio = speech(640 * static_cast<int>(c.expected.size()), 2);
  ASSERT_EQ(zu_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  zu_motion_finish(m.get());
  MotionPulled got;
  pullAll(m.get(), got);
  EXPECT_EQ(got.idx, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, MotionWalk,
    ::testing::Values(WalkCase{"LoopOffForward", 0, 1, 0, {0, 1, 2, 1, 0, 1, 2, 1}},
                      WalkCase{"LoopOffBackward", 2, -1, 0, {2, 1, 0, 1, 2, 1, 0}},
                      WalkCase{"LoopOnForward", 1, 1, 1, {1, 2, 0, 1, 2, 0}},
                      WalkCase{"LoopOnBackward", 0, -1, 1, {0, 2, 1, 0, 2}},
                      WalkCase{"StartClampedHigh", 10, 1, 0, {2, 1, 0, 1}},
                      WalkCase{"StartClampedLow", -4, 1, 1, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(MotionStream, OneSourceFrameWalksInPlace) {
  MotionPtr m = create(motionKit("nt1", "--nt 1"));
  zu_motion_reset(m.get(), 0, 1, 0);
  const std::vector<float> audio = speech(640 * 5, 2);
  zu_motion_push(m.get(), audio.data(), static_cast<int>(audio.size()));
  zu_motion_finish(m.get());
  MotionPulled got;
  pullAll(m.get(), got);
  EXPECT_EQ(got.idx, std::vector<int>(5, 0));
}

TEST(MotionStream, ResetStartsTheNextUtteranceAfresh) {
  MotionPtr m = create(motionKit());
  const std::vector<float> audio = speech(640 * 30, 4);
  MotionPulled first, second;
  for (MotionPulled* p : {&first, &second}) {
    zu_motion_reset(m.get(), 3, 1, 1);
    ASSERT_EQ(zu_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
    zu_motion_finish(m.get());
    pullAll(m.get(), *p);
  }
  ASSERT_EQ(first.frames(), 30);
  EXPECT_EQ(first.idx, second.idx);
  EXPECT_EQ(first.xd, second.xd);  // the same audio after a reset gives the same frames
}

// A long live stream lets go of the audio and conditioning rows no step or chunk reads again, and
// hands out exactly the frames of the same audio pushed whole and finished first.
TEST(MotionStream, LongStreamsKeepBoundedBuffersAndTheSameFrames) {
  const std::vector<float> audio = speech(16000 * 150, 12);
  motion::MotionEngine live(motionKit(), 1, ""), whole(motionKit(), 1, "");
  MotionPulled a, b;
  int64_t maxHeld = 0;
  int maxRows = 0, maxMotionRows = 0;
  for (size_t at = 0; at < audio.size(); at += 640) {
    live.push(audio.data() + at, 640);
    pullAll(live, a);
    maxHeld = std::max(maxHeld, live.heldSamples());
    maxRows = std::max(maxRows, live.conditioningRows() - live.firstConditioningRow());
    maxMotionRows = std::max(maxMotionRows, live.motionRows() - live.firstMotionRow());
  }
  std::printf("[motion] held at most %d conditioning and %d motion rows\n", maxRows, maxMotionRows);
  live.finish();
  pullAll(live, a);
  whole.push(audio.data(), static_cast<int>(audio.size()));
  whole.finish();
  pullAll(whole, b);
  ASSERT_EQ(a.frames(), 3750);
  EXPECT_EQ(a.idx, b.idx);
  EXPECT_EQ(a.xs, b.xs);
  EXPECT_EQ(a.xd, b.xd);
  EXPECT_GT(live.firstConditioningRow(), 3000);
  EXPECT_GT(live.firstMotionRow(), 3000);
  // 10 s of hysteresis on top of one step's window, the steps' lag and one push.
  EXPECT_LE(maxHeld, 160000 + 2000 + 4480 + 5 * 640 + 640);
  EXPECT_LE(maxRows, 250 + 80 + 5);
  // 10 s of hysteresis on top of the 11 rows the next chunk reads and the row the next pull smooths.
  EXPECT_LE(maxMotionRows, 250 + 11 + 1);
}

// The first frame with eager mode off, automatic and one frame per step: pushes of 160 samples
// (10 ms), the sample count at which avail first reports a frame.
long firstFrameAfter(int eager, const std::vector<float>& audio) {
  motion::MotionEngine e(motionKit(), 1, "");
  e.setEager(eager);
  for (size_t at = 0; at < audio.size(); at += 160) {
    e.push(audio.data() + at, static_cast<int>(std::min<size_t>(160, audio.size() - at)));
    if (e.avail() > 0) return e.samples();
  }
  return -1;
}

TEST(MotionEager, FirstFrameNeedsFarLessAudio) {
  const std::vector<float> audio = speech(16000 * 5, 6);
  const long off = firstFrameAfter(0, audio), automatic = firstFrameAfter(-1, audio), one = firstFrameAfter(1, audio);
  std::printf("[motion] first frame after %ld samples (%.3f s) eager off, %ld (%.3f s) automatic, %ld (%.3f s) eager 1\n",
              off, off / 16000.0, automatic, automatic / 16000.0, one, one / 16000.0);
  EXPECT_EQ(off, 52480);  // step 75 completes the first chunk's 80 conditioning rows
  EXPECT_GT(automatic, 0);
  EXPECT_LE(automatic, 1280);  // two frames of audio: frame 0 with a right neighbour
  EXPECT_LE(one, 1280);
}

// Rows re-done by real steps and chunks equal the plain stream's rows.
TEST(MotionEager, SettledRowsMatchThePlainStream) {
  const std::vector<float> audio = speech(16000 * 9, 8);
  for (int eager : {-1, 1, 3}) {
    motion::MotionEngine plain(motionKit(), 1, ""), eag(motionKit(), 1, "");
    eag.setEager(eager);
    int idx[8];
    float xs[8 * kKp], xd[8 * kKp];
    int compared = 0, eagerAhead = 0;
    for (size_t at = 0; at < audio.size(); at += 640) {
      const int n = static_cast<int>(std::min<size_t>(640, audio.size() - at));
      plain.push(audio.data() + at, n);
      eag.push(audio.data() + at, n);
      while (plain.pull(idx, xs, xd, 8) > 0) {
      }
      while (eag.pull(idx, xs, xd, 8) > 0) {
      }
      eagerAhead += eag.emitted() > plain.emitted();
      ASSERT_EQ(eag.realMotionRows(), plain.motionRows());
      // Rows before the last 10 real ones are never touched by a speculative cross-fade.
      for (int r = 0; r < plain.motionRows() - 10; ++r, ++compared)
        ASSERT_EQ(maxAbsDiff(eag.motionRow(r), plain.motionRow(r), kMotion), 0.0f) << "eager " << eager << " row " << r;
    }
    eag.finish();
    plain.finish();
    ASSERT_EQ(eag.finalRows(), plain.finalRows());
    for (int r = 0; r < plain.finalRows(); ++r)
      ASSERT_EQ(maxAbsDiff(eag.finalRow(r), plain.finalRow(r), kMotion), 0.0f) << "final row " << r;
    EXPECT_GT(compared, 1000);
    EXPECT_GT(eagerAhead, 100) << "eager " << eager;
    EXPECT_GE(eag.speculativeMillis(), 0.0);
  }
}

// A fixed eager step advances once per that many frames of new audio (before the first real
// chunk, which also triggers one), and eager frames stop one frame short of the audio.
TEST(MotionEager, FixedStepAdvancesEveryStepFrames) {
  const std::vector<float> audio = speech(640 * 60, 13);
  for (int step : {1, 4, 7}) {
    motion::MotionEngine e(motionKit(), 1, "");
    e.setEager(step);
    for (int f = 0; f < 60; ++f) {
      e.push(audio.data() + 640 * f, 640);
      const int ready = e.avail();
      ASSERT_EQ(e.speculativeAdvances(), (f + 1) / step) << "step " << step << " after frame " << f;
      ASSERT_EQ(ready, std::max((f + 1) / step * step - 1, 0)) << "step " << step << " after frame " << f;
    }
  }
}

TEST(MotionEager, EagerFramesAreNeverAheadOfTheAudio) {
  motion::MotionEngine e(motionKit(), 1, "");
  e.setEager(-1);
  const std::vector<float> audio = speech(16000 * 4, 9);
  int idx[8];
  float xs[8 * kKp], xd[8 * kKp];
  for (size_t at = 0; at < audio.size(); at += 500) {
    e.push(audio.data() + at, static_cast<int>(std::min<size_t>(500, audio.size() - at)));
    while (e.pull(idx, xs, xd, 8) > 0) {
    }
    const int frames = static_cast<int>((e.samples() + 639) / 640);
    ASSERT_LE(e.emitted(), std::max(frames - 1, 0)) << "after " << e.samples() << " samples";
  }
  e.finish();
  while (e.pull(idx, xs, xd, 8) > 0) {
  }
  EXPECT_EQ(e.emitted(), e.total());
}

TEST(MotionDump, WritesTheIntermediateArrays) {
  const std::string dir = scratchDir() + "/dump";
  testcommon::EnvGuard env("ZU_MOTION_DUMP", dir);
  motion::MotionEngine e(motionKit(), 1, "");
  const std::vector<float> audio = speech(16000 * 4, 10);
  int idx[8];
  float xs[8 * kKp], xd[8 * kKp];
  std::vector<float> pulledXs;
  e.push(audio.data(), static_cast<int>(audio.size()));
  e.finish();
  for (int n; (n = e.pull(idx, xs, xd, 8)) > 0;) pulledXs.insert(pulledXs.end(), xs, xs + n * kKp);
  const int frames = e.total();
  const struct {
    const char* name;
    size_t floats;
  } files[] = {{"mel0.bin", 80 * 21},
               {"feat0.bin", 20 * 1024},
               {"lmdm0_kp.bin", 265},
               {"lmdm0_aud.bin", 80 * 1103},
               {"lmdm0_pred.bin", 80 * 265},
               {"cond.bin", static_cast<size_t>(e.conditioningRows()) * 1103},
               {"res_post.bin", static_cast<size_t>(e.motionRows()) * 265},
               {"final.bin", static_cast<size_t>(e.motionRows()) * 265},
               {"xs.bin", static_cast<size_t>(frames) * 63},
               {"xd.bin", static_cast<size_t>(frames) * 63},
               {"xsla.bin", static_cast<size_t>(frames) * 63},
               {"xdla.bin", static_cast<size_t>(frames) * 63}};
  for (const auto& f : files) EXPECT_EQ(readF32(dir + "/" + f.name).size(), f.floats) << f.name;
  EXPECT_EQ(readF32(dir + "/xs.bin"), pulledXs);
  const std::vector<float> final = readF32(dir + "/final.bin");
  EXPECT_EQ(maxAbsDiff(final.data(), e.finalRow(0), final.size()), 0.0f);
  // A second utterance starts the per-frame files over.
  e.reset(0, 1, 1);
  e.push(audio.data(), 640 * 3);
  e.finish();
  while (e.pull(idx, xs, xd, 8) > 0) {
  }
  EXPECT_EQ(readF32(dir + "/xd.bin").size(), 3u * 63);
}

}  // namespace
}  // namespace zu::test
