// Audio and an end of utterance sent right after an interrupt, before the session has acted on it,
// belong to the next utterance: they must open it, not vanish with the work of the old one. Each
// trial interrupts either at rest (just after old speech was pushed) or while the old utterance is
// speaking, then at once pushes a short new utterance and ends it without pulling in between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/env_guard.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

constexpr int kOnset = 2;  // every utterance starts on this driver frame

TEST(UttInterruptPush, AudioPushedRightAfterAnInterruptOpensTheNextUtterance) {
  EnvGuard onset("ZU_UTT_ONSET_SI", std::to_string(kOnset));
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.silence_timeout_s = -1;  // only the interrupt or an explicit end closes an utterance
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();

  const std::vector<int16_t> oldPcm = speechPcm(16000 * 2, 41);
  const std::vector<int16_t> newPcm = speechPcm(8000, 42);
  const EngineRows fresh = engineRows(toFloats(newPcm), kOnset);
  ASSERT_GT(fresh.frames(), 4);

  for (int trial = 0; trial < 6; ++trial) {
    const bool whileSpeaking = trial % 2 == 1;
    Pulled rest;
    do {
      ASSERT_TRUE(pullWait(s.s, rest, 10000)) << "trial " << trial << ": no idle frame";
    } while (rest.info.kind != 0);
    ASSERT_EQ(zu_utt_push_audio(s.s, oldPcm.data(), static_cast<int>(oldPcm.size())), 1);
    if (whileSpeaking) {
      Pulled p;
      do {
        ASSERT_TRUE(pullWait(s.s, p, 10000)) << "trial " << trial << ": the old utterance never spoke";
      } while (p.info.kind != 1);
    }
    // no pull between these three calls: the session has not handled the interrupt yet
    zu_utt_interrupt(s.s);
    ASSERT_EQ(zu_utt_push_audio(s.s, newPcm.data(), static_cast<int>(newPcm.size())), 1);
    zu_utt_end_utterance(s.s);

    // ramp or idle frames, then the whole new utterance from seq 0 on its own walk, then rest
    int nextSeq = 0;
    bool complete = false;
    for (int pulled = 0; pulled < 200 && !complete; ++pulled) {
      Pulled p;
      ASSERT_TRUE(pullWait(s.s, p, 10000)) << "trial " << trial << ": no frame";
      const zu_utt_frame_info& f = p.info;
      if (f.kind == 1) {
        ASSERT_EQ(f.seq, nextSeq) << "trial " << trial << ": speech out of the new utterance's order";
        ASSERT_LT(f.seq, fresh.frames()) << "trial " << trial << ": more speech frames than the new audio gives";
        ASSERT_EQ(f.frame, fresh.idx[f.seq]) << "trial " << trial << ": speech frame " << f.seq
                                             << " not on the new utterance's walk";
        ++nextSeq;
      } else if (nextSeq > 0) {
        ASSERT_EQ(nextSeq, fresh.frames()) << "trial " << trial << ": new utterance cut short";
        complete = true;
      }
    }
    ASSERT_TRUE(complete) << "trial " << trial << (whileSpeaking ? " (while speaking)" : " (at rest)")
                          << ": the audio pushed after the interrupt never became speech (" << nextSeq
                          << " speech frames in 200 pulls)";
  }
}

}  // namespace
}  // namespace zu::test
