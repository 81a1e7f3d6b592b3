// Session creation, refusals, option resolution, idle frames, pulls and the status queries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/env_guard.h"
#include "render/test_renderer_kit.h"
#include "session/zu_utt_hybrid.h"
#include "session/zu_utt_settings.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

// The error text is compared straight after each refused call, before another call can replace it.
// The context is opened only after the first check, which needs none.
TEST(UttCreate, Refusals) {
  zu_utt_opts o = engineOptions();
  EXPECT_EQ(zu_utt_create(nullptr, &o), nullptr);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_create: NULL ctx/opts");
  CtxPtr ctx(openContext());
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  EXPECT_EQ(zu_utt_create(ctx.c, nullptr), nullptr);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_create: NULL ctx/opts");
  zu_utt_opts empty{};
  EXPECT_EQ(zu_utt_create(ctx.c, &empty), nullptr);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_create: opts.motion_dir required");
  // An empty path is refused just like a null one, with the same text.
  empty.motion_dir = "";
  EXPECT_EQ(zu_utt_create(ctx.c, &empty), nullptr);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_create: opts.motion_dir required");
  // zu_utt_open reports under the zu_utt_create prefix, so callers see one message for a missing
  // directory whichever way they create the session.
  EXPECT_EQ(zu_utt_open(ctx.c, nullptr), nullptr);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_create: opts.motion_dir required");
}

// Push and pull set an error text for a null session. For the other calls the test checks return
// values and output arguments, or just that the call comes back.
TEST(UttCreate, NullSessionIsToleratedEverywhere) {
  EXPECT_EQ(zu_utt_ready(nullptr), -1);
  EXPECT_EQ(zu_utt_frames_available(nullptr), 0);
  int16_t pcm[4] = {};
  EXPECT_EQ(zu_utt_push_audio(nullptr, pcm, 4), 0);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_push_audio: bad args");
  uint8_t out[4];
  EXPECT_EQ(zu_utt_pull_frame(nullptr, out, sizeof out, nullptr), 0);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_pull_frame: bad args");
  zu_utt_end_utterance(nullptr);
  zu_utt_interrupt(nullptr);
  zu_utt_stats st{};
  // 77 is a marker: a null session must leave the caller's struct untouched instead of clearing
  // it.
  st.state = 77;
  zu_utt_get_stats(nullptr, &st);
  EXPECT_EQ(st.state, 77);
  // Unlike the stats struct, these outputs must be overwritten: the filled buffer becomes an empty
  // string and the count drops from 5 to 0.
  char buf[8] = "xxxxxxx";
  uint64_t n = 5;
  EXPECT_EQ(zu_utt_render_status(nullptr, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(zu_utt_zezezod_geometry(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(zu_utt_zezezod_stats(nullptr, nullptr, nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(zu_utt_zezezod_synth_w(nullptr, nullptr, nullptr, nullptr), 0);
  char err[200] = {};
  // Here 1 means failure, the reverse of push and pull, where 1 is success. The message goes to
  // the caller's err buffer.
  EXPECT_EQ(zu_utt_zezezod_attach(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                  nullptr, err, sizeof err),
            1);
  EXPECT_STREQ(err, "zu_utt_zezezod_attach: null session");
  // UttPtr depends on this: its destructor passes on whatever pointer it holds, including null
  // after a failed create.
  zu_utt_destroy(nullptr);
}

// A motion directory without the a2x encoder selects the motion engine; an empty one fails the
// warm-up with the motion engine's creation error while idle frames keep flowing.
TEST(UttCreate, MotionDirectoryFailsTheWarmUpHonestly) {
  TempDir dir("utt_motion");
  CtxPtr ctx(openContext());
  UttPtr s(zu_utt_open(ctx.c, dir.path().c_str()));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  EXPECT_EQ(waitReady(s.s), -1);
  // rfind with position 0 tests for a prefix only, so the detail that follows it may vary.
  EXPECT_EQ(std::string(zu_utt_last_error()).rfind("zu_motion_create: ", 0), 0u) << zu_utt_last_error();
  Pulled f;
  // Nothing was pulled while waiting, so the first three frames are still 0, 1 and 2 even though
  // the warm-up has already failed.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(pullWait(s.s, f));
    EXPECT_EQ(f.info.kind, 0);
    EXPECT_EQ(f.info.frame, k);
  }
}

TEST(UttCreate, BrokenEngineFailsTheWarmUpWithTheA2xCreationError) {
  TempDir dir("utt_broken");
  // The file's presence selects the a2x engine and its content makes the creation fail. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // session opens. Creation itself still succeeds; the failure shows up through zu_utt_ready.
  std::ofstream(dir / "a2x_enc_stream.onnx") << "not a model";
  CtxPtr ctx(openContext());
  UttPtr s(zu_utt_open(ctx.c, dir.path().c_str()));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  EXPECT_EQ(waitReady(s.s), -1);
  EXPECT_EQ(std::string(zu_utt_last_error()).rfind("zu_a2x_create: ", 0), 0u) << zu_utt_last_error();
}

// The driver video plays unchanged from frame 0, before and after the engine is ready.
TEST(UttIdle, DriverFramesInOrderFromCreation) {
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  zu_utt_opts o = engineOptions();
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  Pulled f;
  // Fifteen frames cover two full passes of the six-frame driver and the start of a third. At k =
  // 13 the serial is 13 while the driver frame is back at 1.
  for (int k = 0; k < 2 * kUttNt + 3; ++k) {
    ASSERT_TRUE(pullWait(s.s, f));
    EXPECT_EQ(f.info.serial, uint64_t(k));
    EXPECT_EQ(f.info.kind, 0);
    EXPECT_EQ(f.info.frame, k % kUttNt);
    EXPECT_EQ(f.info.seq, -1);
    EXPECT_TRUE(f.rgb == driverFrame(ref.c, k % kUttNt)) << "idle frame " << k;
    // Frames 0 to 3 are pulled without waiting for the engine and the rest after it is ready, so a
    // jump or repeat at that change would break the sequence.
    if (k == 3) {
      ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();
    }
  }
  zu_utt_stats st{};
  zu_utt_get_stats(s.s, &st);
  EXPECT_EQ(st.frames_pulled, uint64_t(2 * kUttNt + 3));
  EXPECT_EQ(st.speech_frames_pulled, 0u);
  EXPECT_EQ(st.utterances, 0u);
  EXPECT_EQ(st.state, 0);
}

TEST(UttPull, BufferOneByteShortKeepsTheFrame) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  while (zu_utt_frames_available(s.s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<uint8_t> buf(kUttFrameBytes);
  zu_utt_frame_info info{};
  // One byte less than a frame must be refused without consuming it. The next pull takes that same
  // frame, accepts a null info pointer and clears the error text.
  EXPECT_EQ(zu_utt_pull_frame(s.s, buf.data(), kUttFrameBytes - 1, &info), 0);
  EXPECT_STREQ(zu_utt_last_error(), "zu_utt_pull_frame: buffer too small");
  EXPECT_EQ(zu_utt_pull_frame(s.s, buf.data(), kUttFrameBytes, nullptr), 1);
  EXPECT_STREQ(zu_utt_last_error(), "");
  Pulled next;
  ASSERT_TRUE(pullWait(s.s, next));
  EXPECT_EQ(next.info.serial, 1u) << "the refused pull left frame 0 queued; it was delivered by the second pull";
  EXPECT_EQ(next.info.frame, 1);
}

TEST(UttStatus, TextBuffersAreCutAndTerminated) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  // The buffer starts full and without a terminator, so the comparison with "" holds only if the
  // call writes one.
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(zu_utt_zezezod_geometry(s.s, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // The counters start at 9 to prove that zeros are really written. The mean below behaves the
  // other way: with nothing to report it keeps its -1.
  uint64_t applied = 9, refused = 9;
  EXPECT_EQ(zu_utt_zezezod_stats(s.s, &applied, &refused, buf, sizeof buf), 0);
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(refused, 0u);
  double mean = -1;
  EXPECT_EQ(zu_utt_zezezod_synth_w(s.s, &mean, nullptr, nullptr), 0);
  EXPECT_EQ(mean, -1);
  uint64_t failures = 7;
  EXPECT_EQ(zu_utt_render_status(s.s, buf, sizeof buf, &failures), 0);
  EXPECT_EQ(failures, 0u);
}

// ---- option resolution

struct SettingsCase {
  // The name, eager, the three environment strings and timeout are the inputs; the fields from
  // hybrid on are the expected results. The cases are initialized by position, so a new field must
  // be added to each of them in the same place.
  const char* name;
  int eager;
  const char* hybridEnv;  // null: unset
  const char* onsetEnv;
  const char* pipelineEnv;
  // In seconds: 0 selects the default of 600 ms, 1.5 gives 1500, and -1 stays -1.
  double timeout;
  bool hybrid;
  int resolvedEager;
  int firstEager;
  int onset;
  bool pipelined;
  long long timeoutMs;
};

// Shown by its name in test listings.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class UttSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UttSettings, Resolve) {
  const SettingsCase& c = GetParam();
  // All three variables are set or removed for each case before resolveSettings runs, since the
  // result depends on them.
  EnvGuard h("ZU_UTT_HYBRID", c.hybridEnv ? std::optional<std::string>(c.hybridEnv) : std::nullopt);
  EnvGuard on("ZU_UTT_ONSET_SI", c.onsetEnv ? std::optional<std::string>(c.onsetEnv) : std::nullopt);
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", c.pipelineEnv ? std::optional<std::string>(c.pipelineEnv) : std::nullopt);
  utt::Options o;
  o.motionDir = uttEngine();
  o.eager = c.eager;
  o.silenceTimeoutS = c.timeout;
  // The last argument is the driver's frame count, which the onset wraps around: 700 of 600 gives
  // frame 100.
  const utt::Settings s = utt::resolveSettings(o, 3, 600);
  EXPECT_EQ(s.hybrid, c.hybrid);
  EXPECT_EQ(s.eager, c.resolvedEager);
  EXPECT_EQ(s.firstEager, c.firstEager);
  EXPECT_EQ(s.onsetFrame, c.onset);
  EXPECT_EQ(s.pipelinedPaste, c.pipelined);
  EXPECT_EQ(s.silenceTimeoutMs, c.timeoutMs);
  EXPECT_EQ(s.threads, 3);
  // These do not vary with the case. The default steady key also relies on ZU_STEADY_MODEL being
  // unset, which the global environment takes care of.
  EXPECT_EQ(s.steadyKey, "b24_fp32");
  EXPECT_EQ(s.endRampFrames, 6);
  EXPECT_EQ(s.interruptRampFrames, 4);
}

// The near misses matter most. "0" and an empty string leave hybrid off while "00" turns it on,
// and an eager value of 5 wins over a hybrid variable of "1". A negative or empty onset resolves
// to -1, the same as no onset.
INSTANTIATE_TEST_SUITE_P(
    Cases, UttSettings,
    ::testing::Values(SettingsCase{"defaults", 0, nullptr, nullptr, nullptr, 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"eager_minus2_hybrid", -2, nullptr, nullptr, nullptr, 1.5, true, -1, 3, -1, false, 1500},
                      SettingsCase{"eager_5", 5, "1", nullptr, nullptr, -1.0, false, 5, 5, -1, false, -1},
                      SettingsCase{"hybrid_env_0", 0, "0", nullptr, nullptr, 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"hybrid_env_00", -7, "00", nullptr, nullptr, 0.0, true, -1, 3, -1, false, 600},
                      SettingsCase{"hybrid_env_1", 0, "1", nullptr, nullptr, 0.0, true, -1, 3, -1, false, 600},
                      SettingsCase{"hybrid_env_empty", 0, "", nullptr, nullptr, 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"onset_700_of_600", 0, nullptr, "700", nullptr, 0.0, false, -1, -1, 100, false, 600},
                      SettingsCase{"onset_negative", 0, nullptr, "-3", nullptr, 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"onset_empty", 0, nullptr, "", nullptr, 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"pipeline_env_0", 0, nullptr, nullptr, "0", 0.0, false, -1, -1, -1, false, 600},
                      SettingsCase{"pipeline_env_2", 0, nullptr, nullptr, "2", 0.0, false, -1, -1, -1, true, 600}),
    [](const ::testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

// The engine kind follows from what the directory contains: this empty one gives Motion, the kit
// engine at the end gives A2x.
TEST(UttSettingsKind, MotionDirectoryTurnsPipelinedPasteOffUnlessAsked) {
  TempDir dir("utt_kind");
  utt::Options o;
  o.motionDir = dir.path();
  o.steadyModel = "-";
  {
    EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::nullopt);
    const utt::Settings s = utt::resolveSettings(o, 2, 6);
    EXPECT_EQ(s.kind, utt::EngineKind::Motion);
    EXPECT_FALSE(s.pipelinedPaste);
    EXPECT_EQ(s.steadyKey, "-");
  }
  {
    EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string("1"));
    // The variable overrides the option, so the key becomes "b4_fp32" although steadyModel is
    // still "-".
    EnvGuard sm("ZU_STEADY_MODEL", std::string("b4_fp32"));
    const utt::Settings s = utt::resolveSettings(o, 2, 6);
    EXPECT_TRUE(s.pipelinedPaste);
    EXPECT_EQ(s.steadyKey, "b4_fp32");
  }
  EXPECT_EQ(utt::resolveSettings([&] { utt::Options k; k.motionDir = uttEngine(); return k; }(), 2, 6).kind,
            utt::EngineKind::A2x);
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// A motion engine directory (the kit's, with the bundle's NT) runs through the same session: the
// warm-up builds the motion engine, paste is inline by default, and an utterance gives one speech
// frame per 640 samples from seq 0, then the return ramp.
TEST(UttMotionKind, UtteranceThroughTheMotionEngine) {
  const std::string dir = std::string(ZU_TEST_BINARY_DIR) + "/utt_kit/motion_nt6";
  testcommon::placeOnce(
      dir, [&] { return std::ifstream(dir + "/stitch.onnx").good(); },
      [&](const std::string& staging) {
        // The frame count must agree with the bundle's six driver frames.
        testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/motion_kit.py", staging + " --nt 6"),
                               "motion kit failed");
      },
      "cannot place the motion kit ");
  utt::Options opts;
  opts.motionDir = dir;
  EXPECT_FALSE(utt::resolveSettings(opts, 1, kUttNt).pipelinedPaste);
  CtxPtr ctx(openContext());
  zu_utt_opts o{};
  o.motion_dir = dir.c_str();
  o.steady_model = "-";
  // With the silence timeout off, only the explicit end closes the utterance, so slow pushes
  // cannot split it.
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();
  const std::vector<int16_t> pcm = speechPcm(640 * 20, 12);
  // Steps of 320 divide the 12800 samples evenly into 40 pushes, so the last one ends exactly at
  // the end of the buffer.
  for (size_t at = 0; at < pcm.size(); at += 320) zu_utt_push_audio(s.s, pcm.data() + at, 320);
  zu_utt_end_utterance(s.s);
  int seq = 0, ramps = 0;
  bool spoke = false;
  for (int k = 0; k < 300; ++k) {
    Pulled f;
    ASSERT_TRUE(pullWait(s.s, f, 60000)) << "after " << k << " frames";
    if (f.info.kind == 1) EXPECT_EQ(f.info.seq, seq++);
    ramps += f.info.kind == 2;
    // Idle frames before the utterance are skipped. Once a speech or ramp frame has been seen, the
    // next idle frame marks the end, and the limit of 300 keeps a stuck session from looping
    // forever.
    spoke = spoke || f.info.kind != 0;
    if (spoke && f.info.kind == 0) break;
  }
  // 12800 samples at 640 per frame make 20 speech frames, and the six ramp frames match the
  // endRampFrames setting.
  EXPECT_EQ(seq, 20);
  EXPECT_EQ(ramps, 6);
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// Hybrid eagerness: 3 below 24 buffered frames, 24 from there on, back to 3 only below 12.
TEST(UttHybrid, LevelHysteresis) {
  struct Step {
    long long n;
    int eager, level;
  };
  // The order matters because each step starts from the level the previous one left. 12 frames
  // keep eagerness 24 when coming from 30, while 20 frames keep 3 when coming from 11.
  const Step steps[] = {{0, 3, 0},  {23, 3, 0},  {24, 24, 1}, {30, 24, 1}, {12, 24, 1},
                        {11, 3, 0}, {20, 3, 0},  {40, 24, 1}, {0, 3, 0}};
  int level = 0;
  for (const Step& s : steps) {
    // The call updates level in place, so it has to run before the level is compared.
    EXPECT_EQ(utt::hybridEagerness(level, s.n), s.eager) << "n " << s.n;
    EXPECT_EQ(level, s.level) << "n " << s.n;
  }
}

}  // namespace
}  // namespace zu::test
