// An interrupt while the engine works on a job for the old utterance: whatever that job brings back
// must not reach the frames delivered afterwards. Each trial pushes old speech, interrupts after a
// varying delay (before the first speech frame, or in the middle of speaking), then pushes a short
// new utterance; every frame pulled after the interrupt is checked against the walk and the frame
// count of the new utterance alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

constexpr int kOnset = 2;  // every utterance starts on this driver frame

// Pulls whatever is waiting (frames before the interrupt); true once a speech frame came out.
bool pullPending(zu_utt* s, std::vector<uint8_t>& rgb) {
  bool speech = false;
  zu_utt_frame_info info{};
  while (zu_utt_pull_frame(s, rgb.data(), rgb.size(), &info) == 1) speech = speech || info.kind == 1;
  return speech;
}

TEST(UttInterruptJob, JobPostedBeforeAnInterruptContributesNothing) {
  EnvGuard onset("ZU_UTT_ONSET_SI", std::to_string(kOnset));
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.eager = -2;               // hybrid: engine jobs run beside the production loop
  o.silence_timeout_s = -1;   // the old utterance stays open until the interrupt
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();

  const std::vector<int16_t> oldPcm = speechPcm(16000 * 3, 31);
  const std::vector<int16_t> newPcm = speechPcm(8000, 32);
  const EngineRows fresh = engineRows(toFloats(newPcm), kOnset);
  ASSERT_GT(fresh.frames(), 4);

  std::vector<uint8_t> rgb(kUttFrameBytes);
  std::mt19937 rng(7);
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  int trials = 0, beforeSpeech = 0, duringSpeech = 0;
  while (trials < 40 && (trials < 8 || Clock::now() < deadline)) {
    // start from rest (an idle frame), so the old utterance opens at once
    Pulled rest;
    do {
      ASSERT_TRUE(pullWait(s.s, rest, 10000)) << "no idle frame";
    } while (rest.info.kind != 0);
    // old utterance: two seconds at once, then more while the engine works on it; every other
    // trial interrupts within three milliseconds, mostly before its first speech frame
    ASSERT_EQ(zu_utt_push_audio(s.s, oldPcm.data(), 32000), 1);
    const auto interruptAt = Clock::now() + std::chrono::microseconds(rng() % (trials % 2 == 0 ? 3000 : 400000));
    bool spoke = false;
    size_t at = 32000;
    while (Clock::now() < interruptAt) {
      if (at + 320 <= oldPcm.size()) {
        zu_utt_push_audio(s.s, oldPcm.data() + at, 320);
        at += 320;
      }
      spoke = pullPending(s.s, rgb) || spoke;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    zu_utt_interrupt(s.s);
    // the first frame after the interrupt shows the session has taken it in; the new audio follows
    // at once, while the old utterance's engine job may still be running
    Pulled first;
    ASSERT_TRUE(pullWait(s.s, first, 10000)) << "trial " << trials << ": no frame after the interrupt";
    ASSERT_NE(first.info.kind, 1) << "trial " << trials << ": speech of the old utterance after the interrupt";
    ASSERT_EQ(zu_utt_push_audio(s.s, newPcm.data(), static_cast<int>(newPcm.size())), 1);
    zu_utt_end_utterance(s.s);
    ++trials;
    (spoke ? duringSpeech : beforeSpeech) += 1;

    // after the interrupt: ramp or idle frames, then the new utterance from seq 0 on the fresh
    // walk, all of it, then a frame that is not speech
    int nextSeq = 0;
    bool complete = false;
    for (int pulled = 0; pulled < 400 && !complete; ++pulled) {
      Pulled p;
      ASSERT_TRUE(pullWait(s.s, p, 10000)) << "trial " << trials << ": no frame";
      const zu_utt_frame_info& f = p.info;
      if (f.kind == 1) {
        ASSERT_EQ(f.seq, nextSeq) << "trial " << trials << ": speech out of the new utterance's order";
        ASSERT_LT(f.seq, fresh.frames()) << "trial " << trials << ": more speech frames than the new audio gives";
        ASSERT_EQ(f.frame, fresh.idx[f.seq]) << "trial " << trials << ": speech frame " << f.seq
                                             << " not on the new utterance's walk";
        ++nextSeq;
      } else if (nextSeq > 0) {
        ASSERT_EQ(nextSeq, fresh.frames()) << "trial " << trials << ": new utterance cut short";
        complete = true;
      }
    }
    ASSERT_TRUE(complete) << "trial " << trials << ": the new utterance never completed";
  }
  std::printf("%d trials: %d interrupted before the first speech frame, %d while speaking\n", trials,
              beforeSpeech, duringSpeech);
  EXPECT_GT(beforeSpeech, 0);
  EXPECT_GT(duringSpeech, 0);
}

}  // namespace
}  // namespace zu::test
