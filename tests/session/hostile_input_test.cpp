// Hostile input to the context, session and stream families: calls that used to succeed silently
// (audio dropped after a failed warm-up, drive tables and keypoints of NaN rendered as crops of
// NaN, a negative sample count) and session options without bounds are refused with a line that
// names the field.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/read_file.h"
#include "common/write_file.h"
#include "render/test_renderer_kit.h"
#include "session/stream_fixture.h"
#include "session/utt_fixture.h"
#include "zu/zu.h"

namespace zu::test {
namespace {

// Bad input is passed to the C interface, and whatever comes back is turned into text that can be
// compared with an expected line. Helper functions each make one call and return either the
// library's last error or kAccepted, so refusals and successes run through the same parameterised
// test. Session options get a second parameterised test that changes a setting and then tries to
// create a session. A separate test covers bad values that show up only while a session renders,
// so it has to feed audio and poll the status.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Stands in for an error text when a call succeeds, so an unexpected success fails the comparison
// and a case that should succeed can expect it.
constexpr const char* kAccepted = "(accepted)";

// A copy of the session bundle with float k of a member replaced by v.
void poisonFloat(const std::string& file, size_t k, float v) {
  std::string bytes = testcommon::readFile(file);
  // k counts floats, not bytes: k = 131 needs at least 528 bytes. A failed ASSERT leaves only this
  // function, so the caller still goes on to open the unpatched bundle, with the test already
  // marked as failed.
  ASSERT_GE(bytes.size(), (k + 1) * sizeof(float));
  std::memcpy(&bytes[k * sizeof(float)], &v, sizeof v);
  testcommon::writeFile(file, bytes);
}

std::string openPoisonedBundle(const char* member, size_t k, float v) {
  TempDir copy("hostile_drive");
  // The edit is made on a copy, so the bundle that other cases open keeps its values.
  copyTree(uttBundle(), copy.path());
  poisonFloat(copy.path() + "/" + member, k, v);
  zu_ctx* c = zu_create(copy.path().c_str(), "render", 1, "");
  // Copied into a string before zu_destroy, so nothing that call does to the last-error text can
  // change the result.
  const std::string error = zu_last_error();
  zu_destroy(c);
  return c != nullptr ? kAccepted : error;
}

std::string pushAfterFailedWarmUp() {
  TempDir empty("hostile_no_engine");
  CtxPtr ctx(openContext());
  // Opening on an empty directory has to succeed here, because the failure under test arrives
  // later, when waitReady gives -1. If the open itself is refused, its text is returned and does
  // not match the expected zu_utt_push_audio line.
  UttPtr s(zu_utt_open(ctx.c, empty.path().c_str()));
  if (s.s == nullptr) return zu_utt_last_error();
  if (waitReady(s.s) != -1) return "the warm-up did not fail";
  const std::vector<int16_t> pcm = speechPcm(640, 1);
  if (zu_utt_push_audio(s.s, pcm.data(), int(pcm.size())) == 1) return kAccepted;
  return zu_utt_last_error();
}

std::string renderCrop(int badArg, float v) {
  CtxPtr ctx(openContext());
  // Both keypoint sets start out equal and finite. badArg picks the one to spoil, 0 for the source
  // and 1 for the driven set, so the name in the refusal shows which argument was checked.
  std::vector<float> kp[2] = {xsTarget(), xsTarget()};
  kp[badArg][7] = v;
  const float* crop = zu_render_kp_crop(ctx.c, 0, kp[0].data(), kp[1].data());
  return crop != nullptr ? kAccepted : zu_last_error();
}

std::string renderRgba(int badArg, float v) {
  CtxPtr ctx(openContext());
  std::vector<float> kp[2] = {xsTarget(), xsTarget()};
  kp[badArg][0] = v;
  // Four bytes for each pixel of the context's own size, so the keypoints are the only bad input
  // in the call.
  std::vector<uint8_t> out(size_t(zu_width(ctx.c)) * size_t(zu_height(ctx.c)) * 4);
  return zu_render_kp_rgba(ctx.c, 0, kp[0].data(), kp[1].data(), out.data(), out.size()) == 1 ? kAccepted
                                                                                              : zu_last_error();
}

std::string streamRun(int samples) {
  const std::string bundle = streamBundle(3);
  StreamPtr s(zu_stream_create(bundle.c_str(), streamEncoder(bundle).c_str(), 1, 0, 1.0f));
  if (!s) return zu_stream_last_error();
  // The buffer holds 640 samples whatever count is passed, so a count of -1 or 0 is tested with a
  // valid pointer.
  const std::vector<float> audio = streamSpeech(640);
  // The run returns the number of frames made, so 0 is a success: a run of no samples makes no
  // frames.
  return zu_stream_run(s.get(), audio.data(), samples, nullptr, nullptr) >= 0 ? kAccepted : zu_stream_last_error();
}

struct SilentCase {
  const char* name;
  std::function<std::string()> attempt;  // the refusal's last error, or kAccepted
  const char* expected;                  // the whole text, or its start when it ends in "..."
};
// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentSuccess : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentSuccess, IsRefusedNamingWhatIsWrong) {
  const SilentCase c = GetParam();
  const std::string got = c.attempt();
  std::string expected = c.expected;
  // An expected text ending in three dots is cut there and compared as a prefix, which leaves the
  // rest of the error free to vary. A text of just "..." is not longer than three characters, so
  // it would be compared literally.
  if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
    expected.resize(expected.size() - 3);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// The float index fixes the row in the message: 2 * 63 + 5 = 131 is row 2, float 5. The kp_rgba
// cases expect the zu_render_kp_crop prefix although they call zu_render_kp_rgba.
INSTANTIATE_TEST_SUITE_P(
    Calls, SilentSuccess,
    ::testing::Values(
        SilentCase{"push_after_failed_warm_up", pushAfterFailedWarmUp,
                   "zu_utt_push_audio: the session's warm-up failed, so no audio is taken: zu_motion_create: ..."},
        SilentCase{"drive_xs_nan", [] { return openPoisonedBundle("drive/xs.f32", 2 * 63 + 5, kNan); },
                   "zu_create: drive: drive/xs.f32 row 2 (float 5 of 63) is nan — refusing the drive tables"},
        SilentCase{"drive_xd_inf", [] { return openPoisonedBundle("drive/xd.f32", 0, kInf); },
                   "zu_create: drive: drive/xd.f32 row 0 (float 0 of 63) is inf — refusing the drive tables"},
        SilentCase{"kp_crop_driven_nan", [] { return renderCrop(1, kNan); },
                   "zu_render_kp_crop: kp_driven row 0 (float 7 of 63) is nan — refusing to render"},
        SilentCase{"kp_crop_source_inf", [] { return renderCrop(0, kInf); },
                   "zu_render_kp_crop: kp_source row 0 (float 7 of 63) is inf — refusing to render"},
        SilentCase{"kp_rgba_source_minus_inf", [] { return renderRgba(0, -kInf); },
                   "zu_render_kp_crop: kp_source row 0 (float 0 of 63) is -inf — refusing to render"},
        SilentCase{"kp_rgba_driven_nan", [] { return renderRgba(1, kNan); },
                   "zu_render_kp_crop: kp_driven row 0 (float 0 of 63) is nan — refusing to render"},
        SilentCase{"stream_run_negative_count", [] { return streamRun(-1); },
                   "zu_stream_run: n_samples -1 is negative — refusing to run"},
        SilentCase{"stream_run_zero_count_still_runs", [] { return streamRun(0); }, kAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

// An engine whose rows hold NaN (its base table does) renders nothing from them: the session
// reports a fatal render failure naming the engine's output instead of pasting a crop of NaN.
TEST(SilentSuccessEngineRows, NonFiniteRowsAreNotRendered) {
  TempDir engine("hostile_engine");
  copyTree(uttEngine(), engine.path());
  // Float 4 of every row is spoiled, so the engine meets a NaN whichever base row it starts from.
  for (int row = 0; row < kUttNt; ++row) poisonFloat(engine.path() + "/xs_target.bin", size_t(row) * 63 + 4, kNan);
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.motion_dir = engine.path().c_str();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  // The warm-up must succeed despite the NaN rows, so the failure checked below comes from
  // rendering and not from loading.
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();
  const std::vector<int16_t> pcm = speechPcm(16000, 5);
  ASSERT_EQ(zu_utt_push_audio(s.s, pcm.data(), int(pcm.size())), 1);
  zu_utt_end_utterance(s.s);
  char text[512] = "";
  uint64_t failures = 0;
  int status = 0;
  int speech = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Frames are pulled while the status is polled, so any speech frame handed out before the
  // failure is counted. If no failure comes within 60 seconds, status stays 0 and the check for -1
  // fails instead of the test hanging.
  while (status == 0 && std::chrono::steady_clock::now() < deadline) {
    Pulled f;
    if (pullWait(s.s, f, 1000) && f.info.kind == 1) ++speech;
    status = zu_utt_render_status(s.s, text, int(sizeof text), &failures);
  }
  EXPECT_EQ(status, -1);
  EXPECT_GE(failures, 1u);
  // Row 0 here is a row of the engine's output, not of the base table. The text is searched, not
  // compared whole, so words around it do not matter.
  EXPECT_NE(std::string(text).find("render: zu_a2x output xs row 0 (float 4 of 63) is nan — refusing to render it"),
            std::string::npos)
      << text;
  EXPECT_EQ(speech, 0);
}

struct OptionCase {
  const char* name;
  std::function<void(zu_utt_opts&)> set;
  const char* expected;  // "zu_utt_create: ..." in full, or null when the session is created
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SessionOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SessionOptions, AreRefusedBeyondTheirBoundsNamingTheField) {
  const OptionCase c = GetParam();
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  // Applied last, on options that otherwise create a session, so a refusal can be put down to what
  // the case changed.
  c.set(o);
  UttPtr s(zu_utt_create(ctx.c, &o));
  // Cases without an expected text check creation only and do not wait for the warm-up.
  if (c.expected == nullptr) {
    EXPECT_NE(s.s, nullptr) << zu_utt_last_error();
    return;
  }
  EXPECT_EQ(s.s, nullptr);
  EXPECT_STREQ(zu_utt_last_error(), c.expected);
}

// The bounds are inclusive: the ramp and timeout maxima are accepted, while 251 frames is refused.
// A timeout of -1 is accepted but minus infinity is not, so being negative is no exemption from
// the finite check. The long number for 1e30 is the nearest double written out with six decimals.
INSTANTIATE_TEST_SUITE_P(
    Fields, SessionOptions,
    ::testing::Values(
        OptionCase{"silence_nan", [](zu_utt_opts& o) { o.silence_timeout_s = std::nan(""); },
                   "zu_utt_create: opts.silence_timeout_s nan is not a finite number — REFUSING to create a session"},
        OptionCase{"silence_inf", [](zu_utt_opts& o) { o.silence_timeout_s = HUGE_VAL; },
                   "zu_utt_create: opts.silence_timeout_s inf is not a finite number — REFUSING to create a session"},
        OptionCase{"silence_minus_inf", [](zu_utt_opts& o) { o.silence_timeout_s = -HUGE_VAL; },
                   "zu_utt_create: opts.silence_timeout_s -inf is not a finite number — REFUSING to create a session"},
        OptionCase{"silence_above_bound", [](zu_utt_opts& o) { o.silence_timeout_s = 1e30; },
                   "zu_utt_create: opts.silence_timeout_s 1000000000000000019884624838656.000000 is above the bound "
                   "of 3600 s — REFUSING to create a session"},
        OptionCase{"silence_at_bound", [](zu_utt_opts& o) { o.silence_timeout_s = ZU_UTT_MAX_SILENCE_TIMEOUT_S; },
                   nullptr},
        OptionCase{"silence_disabled", [](zu_utt_opts& o) { o.silence_timeout_s = -1; }, nullptr},
        OptionCase{"end_ramp_int_max", [](zu_utt_opts& o) { o.end_ramp_frames = INT_MAX; },
                   "zu_utt_create: opts.end_ramp_frames 2147483647 is above the bound of 250 frames — REFUSING to "
                   "create a session"},
        OptionCase{"interrupt_ramp_251", [](zu_utt_opts& o) { o.interrupt_ramp_frames = 251; },
                   "zu_utt_create: opts.interrupt_ramp_frames 251 is above the bound of 250 frames — REFUSING to "
                   "create a session"},
        OptionCase{"ramps_at_bound",
                   [](zu_utt_opts& o) { o.end_ramp_frames = o.interrupt_ramp_frames = ZU_UTT_MAX_RAMP_FRAMES; },
                   nullptr},
        OptionCase{"ep_bogus", [](zu_utt_opts& o) { o.ep = "bogus"; },
                   "zu_utt_create: opts.ep 'bogus' is not an execution provider the engines know (\"\" for the "
                   "CPU, or coreml[:cpu|gpu|ane]) — REFUSING to create a session"},
        OptionCase{"ep_neon_is_a_director_backend", [](zu_utt_opts& o) { o.ep = "neon"; },
                   "zu_utt_create: opts.ep 'neon' is not an execution provider the engines know (\"\" for the "
                   "CPU, or coreml[:cpu|gpu|ane]) — REFUSING to create a session"},
        // The a2x engine does not use the ep; a motion engine refuses Core ML in its warm-up where
        // the runtime has none.
        OptionCase{"ep_coreml", [](zu_utt_opts& o) { o.ep = "coreml:ane"; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zu::test
