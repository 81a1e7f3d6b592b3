// Context family of the C interface on bundle-kit bundles: creation failures, argument checks,
// the per-thread last error, rendering, pasting and the RGBA calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "render/test_renderer_kit.h"
#include "zu/zu.h"

namespace {

namespace fs = std::filesystem;

// Builds the bundle on the first call and hands the same directory to the tests that follow, so no
// test may modify it in place. The numbers in the argument string return as literals below: frames
// of 160 x 120, crop 64, nt 5 and 10 drive frames. Changing one here means changing those
// expectations too.
const std::string& kit() {
  static const std::string dir = zu::test::sharedKit("--nt 5 --crop 64 --width 160 --height 120 --frames 10");
  return dir;
}

// Owns one context and destroys it at scope exit, including when a failed ASSERT returns early. It
// may hold null after a refused creation, because zu_destroy accepts null. Keep one Ctx per
// handle, since each destructor run destroys it.
struct Ctx {
  zu_ctx* c;
  explicit Ctx(zu_ctx* p) : c(p) {}
  ~Ctx() { zu_destroy(c); }
};

// The default of one thread counts as the caller's own choice; passing 0 leaves the choice to the
// library, which the stderr tests below rely on.
zu_ctx* open(int threads = 1, const char* ep = "") { return zu_create(kit().c_str(), "render", threads, ep); }

// Reads row d of a drive table of 63 floats per row. A row takes 252 bytes, so row 2 starts at
// byte 504. The vector starts zeroed, so whatever cannot be read stays 0.
std::vector<float> kpRow(const std::string& member, int d) {
  std::ifstream f(kit() + "/drive/" + member, std::ios::binary);
  std::vector<float> v(63);
  f.seekg(std::streamoff(d) * 63 * 4);
  f.read(reinterpret_cast<char*>(v.data()), 63 * 4);
  return v;
}

TEST(ContextApi, CreateRefusals) {
  EXPECT_EQ(zu_create(nullptr, "render", 1, ""), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_create: NULL bundle_dir/model_key");
  EXPECT_EQ(zu_create(kit().c_str(), nullptr, 1, ""), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_create: NULL bundle_dir/model_key");

  const std::string missing = kit() + "_absent";
  EXPECT_EQ(zu_create(missing.c_str(), "render", 1, ""), nullptr);
  // Searching backwards from position 0 can match only at index 0, so this is a starts-with check
  // that leaves the cause after the prefix open.
  EXPECT_EQ(std::string(zu_last_error()).rfind("zu_create: ", 0), 0u) << zu_last_error();

  // A mask shorter than crop x crop bytes.
  zu::test::TempDir copy("capi_shortmask");
  // The mask is damaged in a private copy because the kit is shared with the other tests.
  zu::test::copyTree(kit(), copy.path());
  fs::resize_file(copy.path() + "/mask_512.u8", 64 * 64 - 1);
  EXPECT_EQ(zu_create(copy.path().c_str(), "render", 1, ""), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_create: mask read failed");
  // A longer one is fine: the bytes past crop x crop are ignored.
  fs::resize_file(copy.path() + "/mask_512.u8", 64 * 64 + 100);
  // The mask grew from 4095 to 4196 bytes, with zeros filled in by the resize, which leaves 100
  // bytes beyond the 4096 that are needed.
  Ctx ok(zu_create(copy.path().c_str(), "render", 1, ""));
  EXPECT_NE(ok.c, nullptr) << zu_last_error();
}

TEST(ContextApi, QueriesAndEmptyErrorAfterSuccess) {
  // Plants an error first, so that the empty string seen after the successful creation proves that
  // success clears the old message.
  zu_create(nullptr, nullptr, 0, nullptr);
  ASSERT_STRNE(zu_last_error(), "");
  Ctx ctx(open());
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  ASSERT_NE(zu_last_error(), nullptr);
  EXPECT_STREQ(zu_last_error(), "");
  EXPECT_EQ(zu_width(ctx.c), 160);
  EXPECT_EQ(zu_height(ctx.c), 120);
  EXPECT_EQ(zu_nt(ctx.c), 5);
  EXPECT_EQ(zu_crop(ctx.c), 64);
  EXPECT_EQ(zu_drive_frames(ctx.c), 10);
  EXPECT_EQ(zu_host_kp_rows(), 21);
  // A null context reads as zero through the getters, and destroying null is allowed.
  EXPECT_EQ(zu_width(nullptr) + zu_height(nullptr) + zu_nt(nullptr) + zu_crop(nullptr) + zu_drive_frames(nullptr), 0);
  zu_destroy(nullptr);
}

// Each refused call spoils a single argument and keeps the others valid, so a refusal can be
// traced to that argument.
TEST(ContextApi, ArgumentChecks) {
  Ctx ctx(open());
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  const auto ks = kpRow("xs.f32", 0);
  std::vector<uint8_t> frame(160 * 120 * 3);
  std::vector<float> crop(3 * 64 * 64, 0.5f);

  // This has to run before any successful render on the context, because the missing prior render
  // is what gets refused here.
  EXPECT_EQ(zu_paste_last(ctx.c, 0), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_paste_last: bad args / no prior render");

  struct RenderCase { zu_ctx* c; int i; const float* s; const float* d; };
  // With nt 5 the valid identity indices are 0 to 4, so -1 and 5 are the nearest values outside
  // the range.
  for (const RenderCase& rc : {RenderCase{nullptr, 0, ks.data(), ks.data()}, RenderCase{ctx.c, -1, ks.data(), ks.data()},
                               RenderCase{ctx.c, 5, ks.data(), ks.data()}, RenderCase{ctx.c, 0, nullptr, ks.data()},
                               RenderCase{ctx.c, 0, ks.data(), nullptr}}) {
    EXPECT_EQ(zu_render_kp_crop(rc.c, rc.i, rc.s, rc.d), nullptr);
    EXPECT_STREQ(zu_last_error(), "zu_render_kp_crop: bad args");
  }
  for (int d : {-1, 10}) {
    EXPECT_EQ(zu_render_drive_crop(ctx.c, d), nullptr);
    EXPECT_STREQ(zu_last_error(), "zu_render_drive_crop: bad frame index");
  }
  EXPECT_EQ(zu_render_drive_crop(nullptr, 0), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_render_drive_crop: bad frame index");

  struct PasteCase { int i; const float* c; uint8_t* o; size_t n; };
  // A full RGB frame takes 160 * 120 * 3 = 57600 bytes; the last case offers 57599.
  for (const PasteCase& pc : {PasteCase{5, crop.data(), frame.data(), frame.size()}, PasteCase{0, nullptr, frame.data(), frame.size()},
                              PasteCase{0, crop.data(), nullptr, frame.size()}, PasteCase{0, crop.data(), frame.data(), frame.size() - 1}}) {
    EXPECT_EQ(zu_paste_crop(ctx.c, pc.i, pc.c, pc.o, pc.n), 0);
    EXPECT_STREQ(zu_last_error(), "zu_paste_crop: bad args / out too small");
  }
  for (int i : {-1, 5}) {
    EXPECT_EQ(zu_target_frame(ctx.c, i), nullptr);
    EXPECT_STREQ(zu_last_error(), "zu_target_frame: bad args");
  }
  EXPECT_EQ(zu_target_frame(nullptr, 0), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_target_frame: bad args");
  EXPECT_EQ(zu_render_kp_rgba(nullptr, 0, ks.data(), ks.data(), frame.data(), frame.size()), 0);
  EXPECT_EQ(zu_render_drive_rgba(nullptr, 0, frame.data(), frame.size()), 0);
}

// The new thread starts with an empty message although this thread has just failed, then sees only
// its own failure. Its two readings are joined with a bar, which gives "|zu_target_frame: bad
// args".
TEST(ContextApi, LastErrorIsPerThread) {
  EXPECT_EQ(zu_create(nullptr, "render", 1, ""), nullptr);
  std::string other = "unset";
  std::thread t([&] {
    other = zu_last_error();
    EXPECT_EQ(zu_target_frame(nullptr, 0), nullptr);
    other += "|" + std::string(zu_last_error());
  });
  // The join must come before reading the string the thread writes, and it also lets the last
  // check show that this thread's message survived the other's failure.
  t.join();
  EXPECT_EQ(other, "|zu_target_frame: bad args");
  EXPECT_STREQ(zu_last_error(), "zu_create: NULL bundle_dir/model_key");
}

TEST(ContextApi, RenderPasteAndRgba) {
  // The capture covers both creation and the first render, so the thread line is found whichever
  // of the two prints it. Zero threads is what makes it appear.
  testing::internal::CaptureStderr();
  Ctx ctx(open(0, ""));
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  const int d = 7;  // drive frame 7 uses identity frame 7 % 5 = 2
  const float* crop = zu_render_drive_crop(ctx.c, d);
  // Ends the capture before the crop is checked, so a failure there does not return with stderr
  // still redirected.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(crop, nullptr) << zu_last_error();
  EXPECT_STREQ(zu_last_error(), "");
  EXPECT_NE(log.find("[zu] director intra-op "), std::string::npos) << log;
  EXPECT_NE(log.find(" the caller did not choose, the core sized it for the zu_utt pipeline"), std::string::npos);

  const size_t W = 160, H = 120, bytes = W * H * 3;
  // Copied out so that the later comparisons do not depend on the context's buffer staying
  // unchanged through further calls.
  std::vector<float> keep(crop, crop + 3 * 64 * 64);
  std::vector<uint8_t> pasted(bytes), target(bytes);
  ASSERT_EQ(zu_paste_crop(ctx.c, 2, keep.data(), pasted.data(), pasted.size()), 1) << zu_last_error();
  const uint8_t* t = zu_target_frame(ctx.c, 2);
  ASSERT_NE(t, nullptr) << zu_last_error();
  std::memcpy(target.data(), t, bytes);
  // The paste changes the face region and leaves the frame's corners alone.
  EXPECT_EQ(std::memcmp(pasted.data(), target.data(), W * 3 * 5), 0);
  // Counts differing bytes, not pixels, out of 57600.
  size_t changed = 0;
  for (size_t k = 0; k < bytes; ++k) changed += pasted[k] != target[k];
  EXPECT_GT(changed, 500u);

  // RGBA of drive frame d pastes into driver frame si[d] = 2, the same bytes plus alpha 255.
  std::vector<uint8_t> rgba(W * H * 4);
  // This call renders frame d again and pastes it itself, so equal colour bytes show that the
  // one-step path agrees with the separate render and paste, and that a repeated render gives the
  // same result.
  ASSERT_EQ(zu_render_drive_rgba(ctx.c, d, rgba.data(), rgba.size()), 1) << zu_last_error();
  for (size_t p = 0; p < W * H; ++p) {
    ASSERT_EQ(rgba[4 * p + 3], 255);
    ASSERT_EQ(std::memcmp(&rgba[4 * p], &pasted[3 * p], 3), 0) << "pixel " << p;
  }
  // One byte short: the render runs, the paste does not.
  EXPECT_EQ(zu_render_drive_rgba(ctx.c, d, rgba.data(), rgba.size() - 1), 0);
  EXPECT_STREQ(zu_last_error(), "zu_render_*_rgba: out buffer too small");
  // The refused call had already rendered the same d, so pasting the retained crop into frame 2
  // must reproduce the earlier paste byte for byte.
  const uint8_t* last = zu_paste_last(ctx.c, 2);
  ASSERT_NE(last, nullptr) << zu_last_error();
  EXPECT_EQ(std::memcmp(last, pasted.data(), bytes), 0);

  const auto ks = kpRow("xs.f32", 0);
  // A null buffer is reported with the same message as a short one, even when the stated size is
  // large enough.
  EXPECT_EQ(zu_render_kp_rgba(ctx.c, 1, ks.data(), ks.data(), nullptr, rgba.size()), 0);
  EXPECT_STREQ(zu_last_error(), "zu_render_*_rgba: out buffer too small");
  EXPECT_EQ(zu_render_kp_rgba(ctx.c, 1, ks.data(), ks.data(), rgba.data(), rgba.size()), 1) << zu_last_error();
  EXPECT_STREQ(zu_last_error(), "");
}

TEST(ContextApi, ChosenThreadsPrintNoIntraOpLine) {
  testing::internal::CaptureStderr();
  Ctx ctx(open(1, ""));
  ASSERT_NE(ctx.c, nullptr);
  // The render is needed before reading the log, since a line printed only at first use would
  // otherwise be missed.
  ASSERT_NE(zu_render_drive_crop(ctx.c, 0), nullptr) << zu_last_error();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[zu] director intra-op"), std::string::npos) << log;
}

TEST(ContextApi, RendersFromAVideoCodedPrior) {
  const std::string video = zu::test::sharedKit("--nt 4 --crop 64 --width 128 --height 96 --frames 4 --prior hevc");
  testing::internal::CaptureStderr();
  Ctx ctx(zu_create(video.c_str(), "render", 1, ""));
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  const float* crop = zu_render_drive_crop(ctx.c, 2);
  // Ends the capture and drops its text; the crop stays readable because the context is still
  // alive.
  testing::internal::GetCapturedStderr();
  ASSERT_NE(crop, nullptr) << zu_last_error();
  // Drive frame 2 keeps the forehead still: the skin there is the prior's, decoded from the video.
  const size_t at = 20 * 64 + 32;
  // The crop is stored plane by plane, 4096 floats each. Row 20, column 32 is index 1312, so the
  // three channels sit at 1312, 5408 and 9504. The tolerance leaves room for video coding loss.
  EXPECT_NEAR(crop[at], 0.93f, 0.08f);
  EXPECT_NEAR(crop[64 * 64 + at], 0.76f, 0.08f);
  EXPECT_NEAR(crop[2 * 64 * 64 + at], 0.62f, 0.08f);
}

// Creation succeeds with an unknown model key because the renderer is opened only when a render
// asks for it. The second attempt shows that the failure is reported again in the same form.
TEST(ContextApi, RendererFailureIsReportedAndRetried) {
  Ctx ctx(zu_create(kit().c_str(), "nosuch", 1, ""));
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(zu_render_drive_crop(ctx.c, 0), nullptr);
    testing::internal::GetCapturedStderr();
    const std::string e = zu_last_error();
    // The message carries the zu_render_kp_crop prefix although the drive call was made.
    EXPECT_EQ(e.rfind("zu_render_kp_crop: Renderer: cannot open ", 0), 0u) << e;
  }
  // Failed renders leave nothing to paste, so the context answers like one that has never
  // rendered.
  EXPECT_EQ(zu_paste_last(ctx.c, 0), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_paste_last: bad args / no prior render");
}

}  // namespace
