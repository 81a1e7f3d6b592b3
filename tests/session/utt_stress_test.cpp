// Pushes, pulls and interrupts from three host threads at random moments for some thousands of
// frames, on both paste roads; then the session is destroyed at a random moment of its own work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/env_guard.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;
using Clock = std::chrono::steady_clock;

struct StressCase {
  const char* name;
  const char* pipeline;
  int eager;
  const char* steady;
};

// Shown by its name in test listings.
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }
class UttStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(UttStress, PushPullInterruptThenDestroy) {
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(GetParam().pipeline));
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.eager = GetParam().eager;
  o.steady_model = GetParam().steady;
  o.silence_timeout_s = 0.08;
  o.end_ramp_frames = 3;
  zu_utt* s = zu_utt_create(ctx.c, &o);
  ASSERT_NE(s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s), 1) << zu_utt_last_error();

  const int kFrames = 2000;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::atomic<bool> done{false};
  std::atomic<long> interruptsStarted{0}, interruptsFinished{0};
  const std::vector<int16_t> pcm = speechPcm(16000 * 4, 77);

  std::thread pusher([&] {
    std::mt19937 rng(1);
    size_t at = 0;
    while (!done) {
      const int n = 160 + int(rng() % 640);
      if (at + size_t(n) > pcm.size()) at = 0;
      zu_utt_push_audio(s, pcm.data() + at, n);
      at += size_t(n);
      if (rng() % 50 == 0) zu_utt_end_utterance(s);
      // speech for a while, then a pause long enough for the silence timeout
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40 == 0 ? 150 : 5));
    }
  });
  std::thread interrupter([&] {
    std::mt19937 rng(2);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
      ++interruptsStarted;
      zu_utt_interrupt(s);
      ++interruptsFinished;
    }
  });

  // puller: this thread. Each pull is bracketed by the interrupt counters: finished before it
  // began, started after it returned. An interrupt acts between its two counter steps.
  long pulled = 0, speech = 0, ramps = 0, checkedSerials = 0, checkedRamps = 0;
  Pulled prev, f;
  bool havePrev = false;
  long prevFinishedBefore = 0, prevStartedAfter = 0;
  while (pulled < kFrames && Clock::now() < deadline) {
    const long finishedBefore = interruptsFinished.load();
    if (!pullWait(s, f, 20000)) {
      ADD_FAILURE() << "no frame for 20 s after " << pulled << " frames";
      break;
    }
    const long startedAfter = interruptsStarted.load();
    ++pulled;
    speech += f.info.kind == 1;
    ramps += f.info.kind == 2;
    ASSERT_GE(f.info.kind, 0);
    ASSERT_LE(f.info.kind, 2);
    ASSERT_GE(f.info.frame, 0);
    ASSERT_LT(f.info.frame, kUttNt);
    if (f.info.kind == 1) {
      ASSERT_GE(f.info.seq, 0);
      if (f.info.seq > 0) {  // an utterance's frames follow each other from seq 0
        ASSERT_TRUE(havePrev && prev.info.kind == 1 && prev.info.seq == f.info.seq - 1)
            << "seq " << f.info.seq << " after kind " << prev.info.kind << " seq " << prev.info.seq;
      }
    } else {
      ASSERT_EQ(f.info.seq, -1);
    }
    if (havePrev) {
      ASSERT_GT(f.info.serial, prev.info.serial);
      // every interrupt ever started had finished before the previous pull began
      if (startedAfter == prevFinishedBefore) {
        ASSERT_EQ(f.info.serial, prev.info.serial + 1) << "no interrupt between the two pulls";
        ++checkedSerials;
      }
      // exactly one interrupt, started after the previous pull and finished before this one
      const bool oneInterruptBetween = prevStartedAfter == prevFinishedBefore && finishedBefore == startedAfter &&
                                       startedAfter == prevStartedAfter + 1;
      if (oneInterruptBetween) {
        ASSERT_EQ(f.info.frame, (prev.info.frame + 1) % kUttNt) << "the video continues after the last delivered frame";
        if (prev.info.kind != 0) {
          ASSERT_EQ(f.info.kind, 2) << "an interrupt after a speech or ramp frame ramps back";
          ++checkedRamps;
        } else {
          ASSERT_TRUE(f.info.kind == 0 || (f.info.kind == 1 && f.info.seq == 0));
        }
      }
    }
    prev = f;
    havePrev = true;
    prevFinishedBefore = finishedBefore;
    prevStartedAfter = startedAfter;
    std::this_thread::sleep_for(std::chrono::microseconds(1500));  // a host faster than real time
  }
  done = true;
  pusher.join();
  interrupter.join();
  // the time bound ends slow runs (sanitizers) early; the checks scale with what was pulled
  EXPECT_GE(pulled, 500) << "too few frames within the time limit";
  EXPECT_GT(speech, pulled / 8);
  EXPECT_GT(ramps, 10);
  EXPECT_GT(checkedSerials, pulled / 2);
  EXPECT_GT(checkedRamps, 0) << "no interrupt fell cleanly after a speech frame";
  std::printf("stress: %ld frames, %ld speech, %ld ramp, %ld serial steps and %ld interrupt ramps checked\n", pulled,
              speech, ramps, checkedSerials, checkedRamps);
  // destroy while the session's own threads are busy: speech is queued and the ring is filling
  zu_utt_push_audio(s, pcm.data(), 16000);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device()() % 30));
  zu_utt_destroy(s);
}

INSTANTIATE_TEST_SUITE_P(Roads, UttStress,
                         ::testing::Values(StressCase{"inline", "0", 0, "-"},
                                           StressCase{"pipelined_chunk4_hybrid", "1", -2, "b4_fp32"}),
                         [](const ::testing::TestParamInfo<StressCase>& i) { return std::string(i.param.name); });

// Destruction at any moment of a session's life, from the warm-up on.
TEST(UttDestroy, AtRandomMoments) {
  CtxPtr ctx(openContext());
  const std::vector<int16_t> pcm = speechPcm(16000, 5);
  std::mt19937 rng(9);
  for (int round = 0; round < 12; ++round) {
    zu_utt_opts o = engineOptions();
    o.steady_model = round % 2 ? "b4_fp32" : "-";
    zu_utt* s = zu_utt_create(ctx.c, &o);
    ASSERT_NE(s, nullptr) << zu_utt_last_error();
    if (round >= 4) {
      waitReady(s);
      zu_utt_push_audio(s, pcm.data(), int(pcm.size()));
      if (round % 3 == 0) zu_utt_interrupt(s);
      Pulled f;
      for (int k = int(rng() % 5); k > 0; --k) pullWait(s, f, 5000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    zu_utt_destroy(s);
  }
}

}  // namespace
}  // namespace zu::test
