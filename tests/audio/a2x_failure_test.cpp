// Bad engine directories, bad environments, bad samples and every C return code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "a2x_fixture.h"
#include "a2x_handle.h"
#include "common/write_file.h"

namespace zu::test {
namespace {

using zu::testcommon::writeFile;

// Copies the default engine to a fixed path in the scratch directory, so a test can damage it
// freely. The target must not exist yet: cp -r into an existing directory would put the copy
// inside it, and the damage would miss the files being loaded.
std::string copyOfDefaultEngine() {
  const std::string dir = scratchDir() + "/engine";
  const std::string cmd = "cp -r '" + defaultEngine() + "' '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

// One way to break an engine and the message creation must then give. breakIt is a plain function
// pointer, so the lambdas in the table cannot capture anything and work only from the directory
// they receive.
struct CreateCase {
  const char* name;
  void (*breakIt)(const std::string& dir);
  // Expected message; "DIR" stands for the engine directory. A trailing '*' matches a prefix.
  const char* message;
};

// Each entry damages a single file of a fresh copy: first the meta, then the float tables, then
// the networks. Where the cause comes from outside the check itself, only the message prefix is
// fixed.
const CreateCase kCreateCases[] = {
    {"no meta", [](const std::string& d) { std::remove((d + "/a2x_meta.json").c_str()); },
     "zu_a2x_create: a2x_meta.json missing in DIR"},
    {"meta without window",
     [](const std::string& d) { writeFile(d + "/a2x_meta.json", R"({"h": 16, "left": 8, "layers": 2})"); },
     "zu_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
    {"negative left",
     [](const std::string& d) { writeFile(d + "/a2x_meta.json", R"({"h": 16, "window": 6, "left": -1})"); },
     "zu_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
    {"negative layers",
     [](const std::string& d) {
       writeFile(d + "/a2x_meta.json", R"({"h": 16, "window": 6, "left": 8, "layers": -2})");
     },
     "zu_a2x_create: meta layers=-2 is negative, so the encoder band has no size (not a streaming a2x)"},
    {"left near the int range",
     [](const std::string& d) {
       // 1073741824 * 6 is 6442450944, which does not fit in 32 bits. The exact figure in the
       // message requires the product to be computed in a wider type; a wrapped value could slip
       // under the limit.
       writeFile(d + "/a2x_meta.json", R"({"h": 16, "window": 6, "left": 1073741824, "layers": 6})");
     },
     "zu_a2x_create: meta \"left\"=1073741824 over 6 layers spans 6442450944 frames; the encoder serves at most "
     "4096 — refusing this a2x bundle"},
    {"window beyond the int range",
     [](const std::string& d) {
       // The window is too large for an int and shows up in the message as 2147483647, the largest
       // int. Doubled for two layers it gives 4294967294, which again needs a wider type than int.
       writeFile(d + "/a2x_meta.json", R"({"h": 16, "window": 99999999999, "left": 8, "layers": 2})");
     },
     "zu_a2x_create: meta \"window\"=2147483647 over 2 layers spans 4294967294 frames; the encoder serves at most "
     "4096 — refusing this a2x bundle"},
    {"pos one float short",
     [](const std::string& d) { writeF32(d + "/a2x_pos.f32", std::vector<float>(2 * 16 - 1, 0.5f)); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"norm one float short", [](const std::string& d) { writeF32(d + "/a2x_norm.f32", std::vector<float>(125, 1.0f)); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"norm missing", [](const std::string& d) { std::remove((d + "/a2x_norm.f32").c_str()); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"norm of three bytes", [](const std::string& d) { writeFile(d + "/a2x_norm.f32", "abc"); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"base table empty", [](const std::string& d) { writeF32(d + "/xs_target.bin", {}); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"base table under one row", [](const std::string& d) { writeF32(d + "/xs_target.bin", std::vector<float>(62)); },
     "zu_a2x_create: pos/norm/xs_target read failed"},
    {"encoder missing", [](const std::string& d) { std::remove((d + "/a2x_enc_stream.onnx").c_str()); },
     "zu_a2x_create: *"},
    {"decoder not a model", [](const std::string& d) { writeFile(d + "/a2x_dec.onnx", "not a model"); },
     "zu_a2x_create: *"},
};

// Runs each entry against its own copy: break it, try to create, compare the message, then delete
// the copy so the next one starts from an intact engine.
TEST(A2xFailure, BrokenEngineDirectoriesFailCreationWithTheirMessage) {
  if (runInChild(legacyEnv())) return;
  for (const CreateCase& c : kCreateCases) {
    const std::string dir = copyOfDefaultEngine();
    c.breakIt(dir);
    zu_a2x* a = zu_a2x_create(dir.c_str(), 1);
    EXPECT_EQ(a, nullptr) << c.name;
    const std::string got = zu_a2x_last_error();  // read before any other entry clears it
    zu_a2x_destroy(a);
    std::string want = c.message;
    const size_t at = want.find("DIR");
    // The message contains the real directory, known only at run time, so the placeholder is
    // replaced before comparing.
    if (at != std::string::npos) want.replace(at, 3, dir);
    if (!want.empty() && want.back() == '*') {
      // The star is cut off and the rest must stand at the very start of the message.
      EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.name << ": " << got;
      // The expected text "zu_a2x_create: *" has 16 characters, so the message needs at least 22,
      // which is seven or more after the prefix.
      EXPECT_GT(got.size(), want.size() + 5) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
    // Without this removal the next copy would land inside the old directory.
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

TEST(A2xFailure, CanonicalMemberSpellingsAreAccepted) {
  if (runInChild(legacyEnv())) return;
  const std::string dir = copyOfDefaultEngine();
  // The files are renamed, not copied, so the asked-for names no longer exist and creation can
  // succeed only through the canonical ones.
  for (const auto& [asked, canonical] : {std::pair<const char*, const char*>{"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
                                         {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
                                         {"xs_target.bin", "target_keypoints.bin"}})
    ASSERT_EQ(std::rename((dir + "/" + asked).c_str(), (dir + "/" + canonical).c_str()), 0);
  A2xPtr a(zu_a2x_create(dir.c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_EQ(zu_a2x_nt(a.get()), 50);
}

TEST(A2xFailure, UnsetEncoderVariableFailsCreation) {
  auto env = legacyEnv();
  // Entry 0 of the environment list is the encoder path, and nullopt leaves it unset. This relies
  // on the order in which legacyEnv lists its entries.
  env[0].second = std::nullopt;
  if (runInChild(env)) return;
  EXPECT_EQ(zu_a2x_create(defaultEngine().c_str(), 1), nullptr);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_create: $W2V_ONNX not set");
  // A null path and an empty one both fall back to the variable, so both fail with the same
  // message when it is unset.
  EXPECT_EQ(zu_a2x_preload_w2v(nullptr), 0);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_preload_w2v: no path and $W2V_ONNX unset");
  EXPECT_EQ(zu_a2x_preload_w2v(""), 0);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_preload_w2v: no path and $W2V_ONNX unset");
}

// The order matters: creation and the default preload fail first because the variable points to a
// missing file, then an explicit path loads the encoder. The variable never changes, so the final
// creation can succeed only through the encoder already loaded.
TEST(A2xFailure, MissingEncoderFileFailsCreationAndPreload) {
  auto env = legacyEnv();
  env[0].second = scratchDir() + "/nowhere/w2v8.onnx";
  if (runInChild(env)) return;
  EXPECT_EQ(zu_a2x_create(defaultEngine().c_str(), 1), nullptr);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_create: shared w2v load failed");
  EXPECT_EQ(zu_a2x_preload_w2v(nullptr), 0);
  EXPECT_EQ(std::string(zu_a2x_last_error()).rfind("zu_a2x_preload_w2v: ", 0), 0u);
  // The prefix is 20 characters long, so at least six more must name the cause.
  EXPECT_GT(std::string(zu_a2x_last_error()).size(), 25u);
  EXPECT_EQ(zu_a2x_preload_w2v(legacyW2v().c_str()), 1);
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));  // the preloaded encoder serves
  EXPECT_TRUE(a) << zu_a2x_last_error();
  EXPECT_EQ(zu_a2x_w2v8_lazy(), 1);
}

// A network that does not honour the contract fails the stream, not the process; the counters
// stay where they were and the cause is readable.
TEST(A2xFailure, NetworksWithWrongInputNamesFailTheStreamCleanly) {
  if (runInChild(legacyEnv())) return;
  for (const char* rename : {"feat=features", "pos_window=pos", "attn=mask", "prev=previous", "ctx_t=ctx"}) {
    // The rename is part of the directory name, which keeps the five engine variants apart.
    const std::string dir = kitDir(std::string("engine_rename_") + rename, std::string("engine --rename ") + rename);
    A2xPtr a(zu_a2x_create(dir.c_str(), 1));
    ASSERT_TRUE(a) << zu_a2x_last_error();
    const std::vector<float> audio = speech(3 * 16000, 1);
    // The push is accepted although the network is unusable; the failure comes out at the pull
    // below.
    ASSERT_EQ(zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size())), 1);
    zu_a2x_finish(a.get());
    int idx[8];
    float xs[8 * 63], xd[8 * 63];
    EXPECT_EQ(zu_a2x_pull(a.get(), idx, xs, xd, 8), 0) << rename;
    const std::string err = zu_a2x_last_error();
    EXPECT_EQ(err.rfind("zu_a2x extend: ", 0), 0u) << rename << ": " << err;
    // The part before the equals sign is the input name the engine expects, "feat" for
    // "feat=features". The error must mention it.
    const std::string missing = std::string(rename).substr(0, std::string(rename).find('='));
    EXPECT_NE(err.find(missing), std::string::npos) << rename << ": " << err;
    EXPECT_EQ(zu_a2x_avail(a.get()), 0) << rename;
    // Pulling again gives 0 again, and the total stays at 75, which is 48000 samples at 640 per
    // frame.
    EXPECT_EQ(zu_a2x_pull(a.get(), idx, xs, xd, 8), 0) << rename;
    EXPECT_EQ(zu_a2x_total(a.get()), 75);
    const int F = 75;
    std::vector<float> out(F * 63, 7.0f);
    // The one-shot call meets the same network, but reports the failure as -1 under its own
    // prefix.
    EXPECT_EQ(zu_a2x_deltas(a.get(), audio.data(), static_cast<int>(audio.size()), out.data(), F), -1);
    EXPECT_EQ(std::string(zu_a2x_last_error()).rfind("zu_a2x_deltas: ", 0), 0u) << zu_a2x_last_error();
  }
}

TEST(A2xFailure, NonFiniteSamplesAreRefusedAndTheStreamCarriesOn) {
  if (runInChild(legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(4 * 16000, 8);
  zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a.get());
  // The undisturbed run serves as the reference: 64000 samples give 100 frames.
  Pulled clean;
  pullInto(a.get(), clean);
  ASSERT_EQ(clean.frames(), 100);

  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // Each bad value starts on a reset stream, so nothing from the previous round can affect the
    // comparison.
    zu_a2x_reset(a.get(), 0, 1, 1);
    std::vector<float> poisoned(audio.begin(), audio.begin() + 100);
    poisoned[5] = bad;
    zu_a2x_push(a.get(), audio.data(), 32000);
    // The refused block sits between two good ones. Had even its five valid leading samples been
    // kept, all later audio would shift and the byte comparison with the clean run would fail.
    EXPECT_EQ(zu_a2x_push(a.get(), poisoned.data(), 100), 0);
    EXPECT_STREQ(zu_a2x_last_error(),
                 "zu_a2x_push: sample 5 of 100 is not a finite number — refusing to append any of this push");
    zu_a2x_push(a.get(), audio.data() + 32000, static_cast<int>(audio.size()) - 32000);
    zu_a2x_finish(a.get());
    Pulled again;
    pullInto(a.get(), again);
    ASSERT_EQ(again.frames(), clean.frames());
    EXPECT_EQ(0, std::memcmp(again.xd.data(), clean.xd.data(), clean.xd.size() * sizeof(float)));

    std::vector<float> out(7 * 63, 3.0f);
    EXPECT_EQ(zu_a2x_deltas(a.get(), poisoned.data(), 100, out.data(), 7), -1);
    EXPECT_EQ(std::string(zu_a2x_last_error()).rfind("zu_a2x_deltas: sample 5 ", 0), 0u) << zu_a2x_last_error();
    // The samples are checked before any output is written, so the fill value is still there.
    EXPECT_EQ(out[0], 3.0f);
  }
}

// The buffers are filled with 9 so that untouched entries can be recognised. The 641 samples are
// one more than a frame of 640, which rounds up to two frames and makes the capacity checks exact.
TEST(A2xFailure, EveryCReturnCode) {
  if (runInChild(legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(641, 3);
  std::vector<float> out(4 * 63, 9.0f), wn(4, 9.0f);
  // Zero or negative sample counts give zero frames, not an error.
  EXPECT_EQ(zu_a2x_deltas(a.get(), audio.data(), 0, out.data(), 4), 0);
  EXPECT_EQ(zu_a2x_deltas(a.get(), audio.data(), -3, out.data(), 4), 0);
  // Room for one frame when two are needed gives -2 and writes nothing, not even the frame that
  // would fit.
  EXPECT_EQ(zu_a2x_deltas(a.get(), audio.data(), 641, out.data(), 1), -2);
  EXPECT_EQ(out[0], 9.0f);
  EXPECT_EQ(zu_a2x_deltas(a.get(), audio.data(), 641, out.data(), 2), 2);
  EXPECT_NE(out[0], 9.0f);
  // Entry 126 begins the third row, past the two frames produced, and must keep its fill.
  EXPECT_EQ(out[2 * 63], 9.0f);
  EXPECT_EQ(zu_a2x_deltas_wn(a.get(), audio.data(), 641, out.data(), wn.data(), 1), -2);
  EXPECT_EQ(zu_a2x_deltas_wn(a.get(), audio.data(), 641, out.data(), wn.data(), 4), 2);
  EXPECT_GT(wn[0], 0.0f);
  EXPECT_LT(wn[0], 1.0f);
  // Only the first two values are written, one per frame, even though the capacity is four.
  EXPECT_EQ(wn[2], 9.0f);
  EXPECT_EQ(zu_a2x_width(a.get()), 1);
  // Pushing nothing succeeds, and with no samples to read even a null pointer is accepted.
  EXPECT_EQ(zu_a2x_push(a.get(), audio.data(), 0), 1);
  EXPECT_EQ(zu_a2x_push(a.get(), nullptr, -1), 1);
  int idx[2];
  float xs[2 * 63], xd[2 * 63];
  EXPECT_EQ(zu_a2x_pull(a.get(), idx, xs, xd, 0), 0);
  zu_a2x_set_eager(a.get(), 1);

  // This engine's encoder has no wn output. The one-shot call that asks for it is refused with -3,
  // while the stream still works and hands out 0 for each frame.
  const std::string noWn = kitDir("engine_nown", "engine --wn 0 --meta-width false");
  A2xPtr b(zu_a2x_create(noWn.c_str(), 1));
  ASSERT_TRUE(b) << zu_a2x_last_error();
  EXPECT_EQ(zu_a2x_width(b.get()), 0);
  EXPECT_EQ(zu_a2x_deltas_wn(b.get(), audio.data(), 641, out.data(), wn.data(), 4), -3);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_deltas_wn: encoder declares no wn output");
  zu_a2x_push(b.get(), audio.data(), 641);
  zu_a2x_finish(b.get());
  Pulled p;
  pullInto(b.get(), p);
  ASSERT_EQ(p.frames(), 2);
  EXPECT_EQ(p.wn, (std::vector<float>{0.0f, 0.0f}));

  // A null handle is refused everywhere without a crash.
  EXPECT_EQ(zu_a2x_push(nullptr, audio.data(), 10), 0);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_push: null handle");
  EXPECT_EQ(zu_a2x_avail(nullptr), 0);
  EXPECT_EQ(zu_a2x_pull(nullptr, idx, xs, xd, 2), 0);
  // The total answers -1 for a null handle, where the other queries here answer 0.
  EXPECT_EQ(zu_a2x_total(nullptr), -1);
  EXPECT_EQ(zu_a2x_nt(nullptr), 0);
  EXPECT_EQ(zu_a2x_width(nullptr), 0);
  EXPECT_EQ(zu_a2x_deltas(nullptr, audio.data(), 641, out.data(), 4), -1);
  EXPECT_STREQ(zu_a2x_last_error(), "zu_a2x_deltas: null handle");
  EXPECT_EQ(zu_a2x_create(nullptr, 1), nullptr);
  zu_a2x_finish(nullptr);
  zu_a2x_reset(nullptr, 0, 1, 1);
  zu_a2x_set_eager(nullptr, 0);
  zu_a2x_destroy(nullptr);
}

// The number of encoder outputs decides the width: one output means 0, two mean 1. A meta file
// that disagrees only causes a warning on stderr, and creation still succeeds.
TEST(A2xFailure, MetaWidthDisagreeingWithTheGraphWarnsAndTheGraphWins) {
  if (runInChild(legacyEnv())) return;
  struct Case {
    const char* name;
    const char* args;
    int width;
    const char* line;
  };
  for (const Case& c : {Case{"engine_nown_meta_true", "engine --wn 0 --meta-width true", 0,
                             "[zu_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) — serving the "
                             "GRAPH (width=0). Repackage this bundle.\n"},
                        Case{"engine_wn_meta_false", "engine --wn 1 --meta-width false", 1,
                             "[zu_a2x] WARNING: a2x_meta width=0 but the encoder declares 2 output(s) — serving the "
                             "GRAPH (width=1). Repackage this bundle.\n"},
                        Case{"engine_wn_meta_one", "engine --wn 1 --meta-width 1", 1, nullptr}}) {
    const std::string dir = kitDir(c.name, c.args);
    ::testing::internal::CaptureStderr();
    A2xPtr a(zu_a2x_create(dir.c_str(), 1));
    // The capture ends before the handle is checked, so a failed creation does not return with
    // stderr still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a) << zu_a2x_last_error();
    EXPECT_EQ(zu_a2x_width(a.get()), c.width) << c.name;
    // A case without a line expects silence. It gives the meta width as the number 1 instead of
    // true, which must count as agreement with the graph.
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << c.name << ": " << err;
    }
  }
}

}  // namespace
}  // namespace zu::test
