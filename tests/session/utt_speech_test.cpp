// The state machine through the C interface on the kit bundle and the kit a2x engine: speech
// frames, return ramps, interrupts, audio during a ramp and the chunk renderer, on the inline and
// the pipelined paste roads. Speech frames are checked byte for byte against zu_render_kp_crop +
// zu_paste_crop on a second context with the rows the engine gives for the same audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/env_guard.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

// Runs each test body once per Road row. The fixture puts the row's pipeline value into the
// environment before the body creates its session, while the eager and steady values are read only
// by the first test, so the others repeat with just the environment changed. A body pushes audio
// in packets, ends or interrupts the utterance, and checks the pulled frames by kind: 0 idle, 1
// speech, 2 ramp. Across all kinds the driver frame index must step by one and wrap at kUttNt, so
// most expectations are computed from the last frame pulled.
struct Road {
  const char* name;
  const char* pipelineEnv;
  int eager;
  const char* steady;
};

// Shown by its name in test listings.
void PrintTo(const Road& c, std::ostream* os) { *os << c.name; }

class UttSpeech : public ::testing::TestWithParam<Road> {
 protected:
  // Set here so the value is in place before the body calls zu_utt_create; as a fixture member,
  // the guard outlives the session the body owns.
  void SetUp() override { pipeline_.emplace("ZU_UTT_PIPELINE_PASTE", std::string(GetParam().pipelineEnv)); }
  std::optional<EnvGuard> pipeline_;
};

// Pushes the audio in 20 ms packets.
void pushPackets(zu_utt* s, const std::vector<int16_t>& pcm) {
  for (size_t at = 0; at < pcm.size(); at += 320) {
    // The last packet may be short: 16100 samples go out as 50 packets of 320 and one of 100.
    const int n = int(std::min<size_t>(320, pcm.size() - at));
    ASSERT_EQ(zu_utt_push_audio(s, pcm.data() + at, n), 1);
  }
}

// Pulls until `idleAfter` idle frames have followed a non-idle frame (or the count runs out).
std::vector<Pulled> pullThroughUtterance(zu_utt* s, int idleAfter, int limit = 400) {
  std::vector<Pulled> out;
  bool sawSpeech = false;
  int idle = 0;
  while (int(out.size()) < limit) {
    Pulled f;
    if (!pullWait(s, f)) {
      // ASSERT macros need a void function, so this records the failure and hands back the frames
      // pulled so far.
      ADD_FAILURE() << "no frame within the time limit after " << out.size() << " frames";
      break;
    }
    if (f.info.kind != 0) sawSpeech = true;
    // Idle frames before the first speech or ramp frame are kept but not counted, since their
    // number depends on timing. The count is never reset, so idle frames between later speech
    // frames would add to it.
    if (sawSpeech && f.info.kind == 0 && ++idle >= idleAfter) {
      out.push_back(std::move(f));
      break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Expected keypoints of ramp frame k: the driver frame's own row plus a shrinking share of the
// offset the last speech frame had from its driver row. With total 3 the weights are 2/3, 1/3 and
// 0. The result feeds a byte comparison, so even a small change in the arithmetic can fail the
// test.
std::vector<float> rampRow(int frame, const float* lastKp, int lastFrame, int k, int total) {
  const float* base = xsTarget().data() + size_t(frame) * 63;
  const float* lastBase = xsTarget().data() + size_t(lastFrame) * 63;
  const float w = 1.0f - float(k) / float(total);
  std::vector<float> row(63);
  for (int j = 0; j < 63; ++j) row[j] = base[j] + w * (lastKp[j] - lastBase[j]);
  return row;
}

TEST_P(UttSpeech, UtteranceThenEndRampThenIdle) {
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = GetParam().steady;
  o.eager = GetParam().eager;
  o.silence_timeout_s = -1;
  o.end_ramp_frames = 3;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  // Must come before the push: audio given during warm-up is dropped, which would leave fewer
  // speech frames than expected.
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();

  const std::vector<int16_t> pcm = speechPcm(16000 + 100, 3);  // 26 frames of audio
  pushPackets(s.s, pcm);
  zu_utt_end_utterance(s.s);
  const std::vector<Pulled> frames = pullThroughUtterance(s.s, 2);

  // order: idle..., speech 0..N-1, ramp x3, idle x2; serials rise by one
  size_t i = 0;
  // With no leading idle frame, -1 makes the start frame 0.
  int lastIdle = -1;
  for (; i < frames.size() && frames[i].info.kind == 0; ++i) lastIdle = frames[i].info.frame;
  for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].info.serial, uint64_t(k));
  const int start = (lastIdle + 1) % kUttNt;
  // The reference rows take the start frame as input, so they can be computed only once the idle
  // frames have shown where speech began.
  const EngineRows rows = engineRows(toFloats(pcm), start);
  // A partial frame counts as a whole one: (16100 + 639) / 640 = 26.
  ASSERT_EQ(rows.frames(), (int(pcm.size()) + 639) / 640);
  // The index i runs on through this loop and the next two, so an extra, missing or misplaced
  // frame fails one of them.
  for (int k = 0; k < rows.frames(); ++k, ++i) {
    ASSERT_LT(i, frames.size());
    const Pulled& f = frames[i];
    ASSERT_EQ(f.info.kind, 1) << "frame " << i;
    EXPECT_EQ(f.info.seq, k);
    EXPECT_EQ(f.info.frame, rows.idx[size_t(k)]);
    EXPECT_EQ(f.info.frame, (start + k) % kUttNt);
    EXPECT_TRUE(f.rgb == renderedFrame(ref.c, f.info.frame, &rows.xs[size_t(k) * 63], &rows.xd[size_t(k) * 63]))
        << "speech frame " << k << " differs from render + paste of the engine's row";
  }
  const int lastSpeech = rows.idx.back();
  // Each row has 63 floats, so for 26 frames the last one starts at 1638 - 63 = 1575.
  const float* lastKp = &rows.xd[rows.xd.size() - 63];
  for (int k = 1; k <= 3; ++k, ++i) {
    ASSERT_LT(i, frames.size());
    const Pulled& f = frames[i];
    ASSERT_EQ(f.info.kind, 2) << "frame " << i;
    EXPECT_EQ(f.info.seq, -1);
    const int frame = (lastSpeech + k) % kUttNt;
    EXPECT_EQ(f.info.frame, frame);
    const std::vector<float> row = rampRow(frame, lastKp, lastSpeech, k, 3);
    EXPECT_TRUE(f.rgb == renderedFrame(ref.c, frame, xsTarget().data() + size_t(frame) * 63, row.data()))
        << "ramp frame " << k;
    if (k == 3)
      EXPECT_EQ(0, std::memcmp(row.data(), xsTarget().data() + size_t(frame) * 63, 63 * sizeof(float)))
          << "the last ramp frame renders the driver frame's own row";
  }
  for (int k = 1; k <= 2; ++k, ++i) {
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].info.kind, 0);
    // The ramp took the three frames after the last speech frame, so idle resumes at the fourth.
    EXPECT_EQ(frames[i].info.frame, (lastSpeech + 3 + k) % kUttNt);
  }
  zu_utt_stats st{};
  zu_utt_get_stats(s.s, &st);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_EQ(st.speech_frames_pulled, uint64_t(rows.frames()));
  EXPECT_GT(st.first_frame_latency_ms, 0.0);
  EXPECT_GT(st.stage_a_ms, 0.0);
  // Starts nonzero so that the zero expected below proves the call wrote it.
  uint64_t failures = 1;
  EXPECT_EQ(zu_utt_render_status(s.s, nullptr, 0, &failures), 0);
  EXPECT_EQ(failures, 0u);
}

// Audio pushed while the engine warms up is dropped; the utterance then takes only later audio.
TEST_P(UttSpeech, AudioBeforeReadyIsDropped) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  const std::vector<int16_t> early = speechPcm(640 * 10, 5);
  ASSERT_EQ(zu_utt_push_audio(s.s, early.data(), int(early.size())), 1);
  // Checked after the push: not ready now means not ready then either. If it is ready, the push
  // may have come too late to be dropped, so the test proves nothing.
  if (zu_utt_ready(s.s) == 1) GTEST_SKIP() << "the engine was ready before the push";
  ASSERT_EQ(waitReady(s.s), 1);
  Pulled f;
  for (int k = 0; k < 3; ++k) {  // the early audio opened nothing: idle frames go on
    ASSERT_TRUE(pullWait(s.s, f));
    EXPECT_EQ(f.info.kind, 0);
  }
  const std::vector<int16_t> pcm = speechPcm(640 * 12, 6);
  pushPackets(s.s, pcm);
  zu_utt_end_utterance(s.s);
  const std::vector<Pulled> frames = pullThroughUtterance(s.s, 1);
  const long speech = std::count_if(frames.begin(), frames.end(), [](const Pulled& p) { return p.info.kind == 1; });
  // Had the 10 early frames been kept, the count would be 22.
  EXPECT_EQ(speech, 12);
}

TEST_P(UttSpeech, InterruptDuringSpeechRampsBackFromTheLastDeliveredFrame) {
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  // Three seconds make 75 frames, so plenty of speech is left when the interrupt comes after the
  // fifth.
  const std::vector<int16_t> pcm = speechPcm(16000 * 3, 7);
  pushPackets(s.s, pcm);
  Pulled f;
  int speech = 0;
  Pulled last;
  while (speech < 5) {
    ASSERT_TRUE(pullWait(s.s, f));
    if (f.info.kind == 1) ++speech;
    last = f;
  }
  zu_utt_interrupt(s.s);
  EXPECT_EQ(zu_utt_frames_available(s.s), 0);
  std::vector<Pulled> after;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(pullWait(s.s, f));
    after.push_back(f);
  }
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(after[size_t(k)].info.kind, 2) << "frame " << k << " after the interrupt";
    EXPECT_EQ(after[size_t(k)].info.frame, (last.info.frame + 1 + k) % kUttNt);
    // Only greater, not the next number, because an interrupt may leave a gap in the serials.
    EXPECT_GT(after[size_t(k)].info.serial, last.info.serial);
  }
  EXPECT_EQ(after[4].info.kind, 0);
  // Four ramp frames come first. With six driver frames and a last frame of 4, the ramp shows 5,
  // 0, 1, 2 and idle resumes at 3.
  EXPECT_EQ(after[4].info.frame, (last.info.frame + 5) % kUttNt);
  // after an interrupt the same session speaks again from seq 0
  pushPackets(s.s, speechPcm(640 * 9, 8));
  zu_utt_end_utterance(s.s);
  const std::vector<Pulled> next = pullThroughUtterance(s.s, 1);
  int seq = 0;
  for (const Pulled& p : next)
    if (p.info.kind == 1) EXPECT_EQ(p.info.seq, seq++);
  // Nine frames of audio were pushed; speech left over from the interrupted utterance would break
  // the sequence or this count.
  EXPECT_EQ(seq, 9);
}

TEST_P(UttSpeech, InterruptWhileIdleContinuesAfterTheLastDeliveredFrame) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  Pulled f;
  // Idle frames come without waiting for the engine. These are driver frames 0 to 3, so 4 must
  // follow, with nothing skipped or repeated by the interrupt.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(pullWait(s.s, f));
  zu_utt_interrupt(s.s);
  ASSERT_TRUE(pullWait(s.s, f));
  EXPECT_EQ(f.info.kind, 0);
  EXPECT_EQ(f.info.frame, 4);
}

// A new utterance pushed during a return ramp waits for the ramp to finish.
TEST_P(UttSpeech, AudioDuringARampWaitsForIt) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  // A long ramp leaves time to push the second utterance while it is still running.
  o.end_ramp_frames = 20;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  pushPackets(s.s, speechPcm(640 * 8, 9));
  zu_utt_end_utterance(s.s);
  Pulled f;
  do {
    ASSERT_TRUE(pullWait(s.s, f));
  } while (f.info.kind != 2);
  pushPackets(s.s, speechPcm(640 * 8, 10));
  zu_utt_end_utterance(s.s);
  // Starts at 1 because the loop above already pulled the first ramp frame.
  int ramps = 1, prevFrame = f.info.frame;
  std::vector<int> kinds;
  for (;;) {
    ASSERT_TRUE(pullWait(s.s, f));
    if (f.info.kind == 2) {
      EXPECT_TRUE(kinds.empty()) << "a ramp frame after the new utterance began";
      ++ramps;
      EXPECT_EQ(f.info.frame, (prevFrame + 1) % kUttNt);
    } else {
      if (f.info.kind == 1 && f.info.seq == 0) EXPECT_EQ(f.info.frame, (prevFrame + 1) % kUttNt);
      kinds.push_back(f.info.kind);
      // Eight frames of audio end at seq 7.
      if (f.info.kind == 1 && f.info.seq == 7) break;
    }
    prevFrame = f.info.frame;
  }
  EXPECT_EQ(ramps, 20);
  EXPECT_LE(std::count(kinds.begin(), kinds.end(), 0), 1) << "at most the one idle frame after the ramp's end";
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Roads, UttSpeech, ::testing::Values(Road{"inline", "0", 0, "-"}, Road{"pipelined", "1", 0, "-"},
                                                           Road{"pipelined_hybrid", "1", -2, "-"},
                                                           Road{"inline_chunk4", "0", 0, "b4_fp32"},
                                                           Road{"pipelined_chunk4_hybrid", "1", -2, "b4_fp32"}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zu::test
