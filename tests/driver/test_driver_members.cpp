// Opening a bundle's driver video and video prior: member choice, log lines, refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/zu_identity.h"
#include "bundle/zu_manifest.h"
#include "bundle_dir.h"
#include "driver/zu_driver.h"
#include "expected_frames.h"
#include "fixture_videos.h"
#include "libavcodec_version.h"
#include "common/error_of.h"

namespace {

using zu::testcommon::errorOf;

using zu_test::BundleDir;
using zu_test::expectedCanvas;
using zu_test::libavcodecVersion;
using zu_test::video;

// Lines of captured standard error that carry the given tag.
std::string linesWith(const std::string& text, const std::string& tag) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts: its end is the text size, and at then moves past
    // the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // rfind with position 0 matches only at the start of the line, so a tag further in does not
    // count. Lines about a refused h264_cuvid are dropped, so the expected log is the same whether
    // or not the open prints one.
    if (line.rfind(tag, 0) == 0 && line.find("h264_cuvid refused") == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The manifest is filled in directly, not parsed from the bundle's manifest.json, so a test can
// pass an NT that differs from the written file or write no file at all. The crop is fixed at 32,
// the side of the prior frames.
zu::Manifest manifestOf(const BundleDir& b, int nt, int w, int h) {
  zu::Manifest m;
  m.dir = b.dir();
  m.NT = nt;
  m.W = w;
  m.H = h;
  m.crop = 32;
  return m;
}

// The opened cursor is kept together with the tagged lines printed while opening it, so a test can
// check both the member chosen and the frames it gives.
struct OpenResult {
  std::unique_ptr<zu::DriverCursor> cursor;
  std::string log;
};

// Opens with look-ahead 2 and history 11, the numbers the expected log lines repeat.
OpenResult openDriver(const zu::Manifest& m) {
  testing::internal::CaptureStderr();
  OpenResult r;
  try {
    r.cursor = zu::DriverCursor::open(m, 2, 11);
  } catch (...) {
    // The capture has to end on the error path too, because GoogleTest allows only one stderr
    // capture at a time and the next openDriver would abort.
    testing::internal::GetCapturedStderr();
    throw;
  }
  r.log = linesWith(testing::internal::GetCapturedStderr(), "[zu-driver]");
  return r;
}

// %V stands for the libavcodec version and is filled in by mp4Line. The frame count and size are
// fixed text, so this line fits only a 12-frame 64x48 open.
const std::string kMp4Line =
    " decoded IN PLACE (mp4/libavcodec %V h264, 12 frames 64x48, look-ahead 2, history 11) — no frame of the driver is "
    "expanded ahead of the paste\n";

std::string mp4Line(const std::string& member) {
  std::string line = "[zu-driver] " + member + kMp4Line;
  // The replacement swaps the two characters of %V for the version; this works on a copy, so the
  // shared template stays intact.
  line.replace(line.find("%V"), 2, libavcodecVersion());
  return line;
}

// Frames are compared byte for byte with the reference conversion. Pulls 12 and 13 return frames 0
// and 1, which shows that the real decoder restarts properly and that the wrap is not counted as a
// seek.
TEST(DriverOpen, PlaysTheVideoMemberInPlace) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  b.copy(video("canvas12.mp4"), "target_frames.mp4");
  OpenResult r = openDriver(manifestOf(b, 12, 64, 48));
  EXPECT_EQ(r.log, mp4Line("target_frames.mp4"));
  EXPECT_EQ(r.cursor->name(), "mp4/libavcodec " + libavcodecVersion() + " h264");
  std::vector<uint8_t> frame(r.cursor->frameBytes());
  for (int k = 0; k < 14; ++k) {
    ASSERT_EQ(r.cursor->pull(frame.data()), k % 12);
    ASSERT_EQ(frame, expectedCanvas(64, 48, k % 12)) << "pull " << k;
  }
  EXPECT_EQ(r.cursor->seeks(), 0u);
}

TEST(DriverCursorOnVideo, HistoryHitsAndOneSeekOnTheRealDecoder) {
  ::setenv("ZU_DRIVER_HWDEC", "0", 1);
  testing::internal::CaptureStderr();
  // The environment variable is set only around this open and removed afterwards, so later tests
  // in the process see the default. The history is just 2 here, which puts a jump outside the ring
  // within reach of a 12-frame video.
  auto cursor = zu::DriverCursor::over(zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48), 2, 2);
  testing::internal::GetCapturedStderr();
  ::unsetenv("ZU_DRIVER_HWDEC");
  std::vector<uint8_t> frame(cursor->frameBytes());
  for (int k = 0; k <= 8; ++k) ASSERT_EQ(cursor->pull(frame.data()), k);
  EXPECT_EQ(cursor->pullAt(7, frame.data()), 7);  // history
  EXPECT_EQ(frame, expectedCanvas(64, 48, 7));
  EXPECT_EQ(cursor->seeks(), 0u);
  EXPECT_EQ(cursor->pullAt(2, frame.data()), 2);  // outside the ring: one decode-and-drop seek
  EXPECT_EQ(frame, expectedCanvas(64, 48, 2));
  EXPECT_EQ(cursor->seeks(), 1u);
  // Every frame after the seek is compared in full, because a decoder resumed at the wrong place
  // could give the right index with the wrong picture.
  for (int k = 3; k < 12; ++k) {
    ASSERT_EQ(cursor->pull(frame.data()), k);
    ASSERT_EQ(frame, expectedCanvas(64, 48, k)) << "frame " << k;
  }
  EXPECT_EQ(cursor->pull(frame.data()), 0);
  EXPECT_EQ(frame, expectedCanvas(64, 48, 0));
  // History is counted in frames taken, not in frame numbers, so it reaches back across the end of
  // the loop.
  EXPECT_EQ(cursor->pullAt(10, frame.data()), 10);  // still in the history window (10, 11, 0)
  EXPECT_EQ(cursor->seeks(), 1u);
  EXPECT_EQ(cursor->pullAt(6, frame.data()), 6);  // beyond the look-ahead of frame 10
  EXPECT_EQ(frame, expectedCanvas(64, 48, 6));
  EXPECT_EQ(cursor->seeks(), 2u);
}

// Both members are present and complete, so the single log line proves that the directory wins
// over the video.
TEST(DriverOpen, PrefersAPopulatedJpegDirectory) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  b.copy(video("canvas12.mp4"), "target_frames.mp4");
  b.copy(video("jpg12"), "target_frames");
  OpenResult r = openDriver(manifestOf(b, 12, 64, 48));
  EXPECT_EQ(r.log, "[zu-driver] target_frames/ (raw jpg, 12 frames) — read one frame per pull\n");
  EXPECT_EQ(r.cursor->name(), "jpg/stb");
  std::vector<uint8_t> frame(r.cursor->frameBytes());
  for (int k = 0; k < 12; ++k) {
    ASSERT_EQ(r.cursor->pull(frame.data()), k);
    // JPEG is lossy: the flat index block stays within a few levels of the exact value.
    const std::vector<uint8_t> want = expectedCanvas(64, 48, k);
    // This is pixel (3, 3), inside the flat 8x8 corner whose luma is 16 + 16n. Neighbouring frames
    // differ by 16 luma steps there, so a tolerance of 4 absorbs the JPEG loss but still tells
    // frames apart.
    const size_t px = (3 * 64 + 3) * 3;
    EXPECT_NEAR(frame[px], want[px], 4) << "frame " << k;
  }
}

TEST(DriverOpen, PreferMp4SkipsThePopulatedDirectoryAndSaysSo) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  b.copy(video("canvas12.mp4"), "target_frames.mp4");
  b.copy(video("jpg12"), "target_frames");
  ::setenv("ZU_DRIVER_PREFER_MP4", "1", 1);
  OpenResult r = openDriver(manifestOf(b, 12, 64, 48));
  ::unsetenv("ZU_DRIVER_PREFER_MP4");
  // The log must name the skipped directory first and then the video. The text is compared whole,
  // so the order of the two lines counts.
  EXPECT_EQ(r.log,
            "[zu-driver] ZU_DRIVER_PREFER_MP4=1 — target_frames/ is populated and NOT used; target_frames.mp4 is the "
            "member this consumer reads\n" +
                mp4Line("target_frames.mp4"));
  EXPECT_EQ(r.cursor->name(), "mp4/libavcodec " + libavcodecVersion() + " h264");
}

TEST(DriverOpen, ManifestRenamesTheMembers) {
  BundleDir b;
  // The names are given only in manifest.json; manifestOf does not carry them, so the open has to
  // read them from the bundle directory. The trailing comma is needed because the text is inserted
  // just before the NT key.
  b.writeManifest(12, 64, 48, 32, "\"target_frames\": \"frames_dir\", \"target_frames_mp4\": \"loop.mkv\",");
  b.copy(video("canvas12.mkv"), "loop.mkv");
  b.copy(video("jpg12"), "target_frames");  // the default name is no longer the directory
  OpenResult r = openDriver(manifestOf(b, 12, 64, 48));
  EXPECT_EQ(r.log, mp4Line("loop.mkv"));
  b.copy(video("jpg12"), "frames_dir");
  // Once frames_dir exists and is populated, the same bundle switches to it, so the usual
  // preference for the directory also holds for renamed members.
  OpenResult j = openDriver(manifestOf(b, 12, 64, 48));
  EXPECT_EQ(j.log, "[zu-driver] frames_dir/ (raw jpg, 12 frames) — read one frame per pull\n");
}

TEST(DriverOpen, RefusesABundleWithoutADriver) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  b.copy(video("jpg12"), "target_frames");  // populated only up to frame 11: NT 13 wants frame 12
  // The NT that counts is the 13 passed in, not the 12 in the written file. No video was copied
  // either, so there is nothing to fall back on.
  EXPECT_EQ(errorOf([&] { openDriver(manifestOf(b, 13, 64, 48)); }),
            "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" +
                b.path("target_frames.mp4") + ") — there is no driver video to play. REFUSING to create a session.");
}

// Refusals come at different moments: a declared frame count is compared while opening, but a
// short stream, a wrong pixel layout or a wrong image size shows only when frames are decoded.
// Each copy reuses the member name and so replaces the previous video.
TEST(DriverOpen, MemberRefusalsReachTheConsumer) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  // Wrong declared frame count: refused while opening.
  b.copy(video("canvas12.mp4"), "target_frames.mp4");
  EXPECT_EQ(errorOf([&] { openDriver(manifestOf(b, 10, 64, 48)); }),
            "zu_driver: " + b.path("target_frames.mp4") +
                " carries 12 frames, the manifest says NT=10 — member/manifest mismatch, refusing");
  // One frame short, no declared count: refused at the first pull past its end.
  b.copy(video("canvas11.mkv"), "target_frames.mp4");
  OpenResult r = openDriver(manifestOf(b, 12, 64, 48));
  std::vector<uint8_t> frame(r.cursor->frameBytes());
  for (int k = 0; k < 11; ++k) ASSERT_EQ(r.cursor->pull(frame.data()), k);
  const std::string ended = "zu_driver: mp4/libavcodec " + libavcodecVersion() +
                            " h264 ended after 11 frames, the manifest says NT=12 — a short driver is a session that "
                            "stops part way through the loop, refusing";
  EXPECT_EQ(errorOf([&] { r.cursor->pull(frame.data()); }), ended);
  // Frame 0 was served earlier, but the failure sticks and the cursor gives the same text for any
  // later request.
  EXPECT_EQ(errorOf([&] { r.cursor->pullAt(0, frame.data()); }), ended);
  // Wrong pixel layout: refused at the first pull with the source's own text.
  b.copy(video("canvas_yuv422p.mp4"), "target_frames.mp4");
  // The open itself succeeds, since the pixel layout is checked on decoded frames. The buffer from
  // the earlier cursor fits because the canvas size is the same.
  OpenResult p = openDriver(manifestOf(b, 4, 64, 48));
  EXPECT_EQ(errorOf([&] { p.cursor->pull(frame.data()); }),
            "zu_driver: " + b.path("target_frames.mp4") +
                " decoded to yuv422p, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — "
                "refusing rather than pasting onto a different pixel domain");
  // A JPEG of the wrong size.
  BundleDir j;
  j.copy(video("jpg_wrong"), "target_frames");
  // No manifest.json is written for this bundle, so the default member names apply.
  OpenResult w = openDriver(manifestOf(j, 2, 64, 48));
  EXPECT_EQ(errorOf([&] { w.cursor->pull(frame.data()); }),
            "zu_driver: " + j.path("target_frames") + "/frame_000000.jpg is 32x48, the manifest says 64x48 — refusing");
}

// With no declared count there is nothing to refuse at open, unlike the 12-frame mp4 opened with
// NT 10 above. The 23 pulls wrap twice, at k = 10 and k = 20, and frames 10 and 11 of the file are
// never served.
TEST(DriverOpen, AMemberLongerThanNTLoopsAtNT) {
  BundleDir b;
  b.copy(video("canvas12.mkv"), "target_frames.mp4");  // 12 frames, none declared
  OpenResult r = openDriver(manifestOf(b, 10, 64, 48));
  std::vector<uint8_t> frame(r.cursor->frameBytes());
  for (int k = 0; k < 23; ++k) {
    ASSERT_EQ(r.cursor->pull(frame.data()), k % 10);
    ASSERT_EQ(frame, expectedCanvas(64, 48, k % 10)) << "pull " << k;
  }
}

TEST(DriverOpenPrior, PlaysTheFourFourFourPrior) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32, "\"P_hevc\": \"prior.mov\",");
  b.copy(video("prior444.mov"), "prior.mov");
  testing::internal::CaptureStderr();
  // The prior's frames are crop x crop, 32x32, even though the manifest passed in has a 64x48
  // canvas.
  auto cursor = zu::DriverCursor::openPrior(manifestOf(b, 12, 64, 48), 2, 11);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string name = "hevc444/libavcodec " + libavcodecVersion() + " hevc";
  EXPECT_EQ(linesWith(log, "Doramund:"), "Doramund: identity source ready — 12 frames 32x32, played straight from "
                                         "prior.mov (" + name + "); nothing is unpacked to disk\n");
  EXPECT_EQ(cursor->name(), name);
  const std::vector<uint8_t> yuv = zu_test::readBytes(video("prior444.yuv"));
  int index = -1;
  const uint8_t* frame = cursor->pullAt(7, &index);
  // The expected values come from raw samples decoded separately from the same file, turned into 3
  // * 32 * 32 = 3072 halfs. The lent frame is read as 16-bit values of the same count and compared
  // exactly.
  const std::vector<uint16_t> want = zu_test::expectedPrior(yuv, 32, 7);
  EXPECT_EQ(std::vector<uint16_t>(reinterpret_cast<const uint16_t*>(frame),
                                  reinterpret_cast<const uint16_t*>(frame) + want.size()),
            want);
}

TEST(DriverOpenPrior, RefusesAMissingPrior) {
  BundleDir b;
  b.writeManifest(12, 64, 48, 32);
  EXPECT_EQ(errorOf([&] { zu::DriverCursor::openPrior(manifestOf(b, 12, 64, 48), 2, 11); }),
            "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + b.path("P_hevc.mov") +
                ") — there is no warp prior to play. REFUSING to create a session.");
  b.copy(video("prior420.mov"), "P_hevc.mov");
  // The second bundle state is found under the default name, so opening works; the 4:2:0 layout is
  // refused only at the first pull.
  auto cursor = zu::DriverCursor::openPrior(manifestOf(b, 4, 64, 48), 2, 11);
  int index = -1;
  EXPECT_NE(errorOf([&] { cursor->pull(&index); }).find("not the yuv444p a warp prior is authored in"),
            std::string::npos);
}

// A bundle whose warp prior exists only as a 4:4:4 video renders from it through the identity.
TEST(IdentityVideoPrior, ServesFramesFromThePriorVideo) {
  // The player is installed before the Identity is built, so it is in place when the prior is
  // asked for.
  zu::driver::installPriorVideoPlayer();
  BundleDir b;
  const int nt = 12, crop = 32;
  b.writeManifest(nt, 64, 48, crop, "\"P_hevc\": \"P_hevc.mov\",");
  b.copy(video("prior444.mov"), "P_hevc.mov");
  // The bundle is loaded through its real manifest here, so it also gets these two members, sized
  // per frame for nt frames. Zeros are enough because the test looks only at the prior.
  b.writeZeros("pooled64.f16", static_cast<size_t>(nt) * 131072);
  b.writeZeros("M.f32", static_cast<size_t>(nt) * 6 * 4);
  const zu::Identity identity(zu::loadManifest(b.dir()));
  ASSERT_TRUE(identity.priorIsVideo());
  EXPECT_EQ(identity.priorBackend(), "hevc444/libavcodec " + libavcodecVersion() + " hevc");
  const std::vector<uint8_t> yuv = zu_test::readBytes(video("prior444.yuv"));
  const size_t halfs = 3u * crop * crop;
  for (int si = 0; si < 8; ++si) {
    // Each step walks to the frame and then reads it, in order from 0 to 7, which must not cost a
    // seek.
    identity.walkP(si);
    const uint16_t* p = identity.P(si);
    ASSERT_EQ(std::vector<uint16_t>(p, p + halfs), zu_test::expectedPrior(yuv, crop, si)) << "si " << si;
  }
  const uint16_t* back = identity.P(3);  // history
  EXPECT_EQ(std::vector<uint16_t>(back, back + halfs), zu_test::expectedPrior(yuv, crop, 3));
  EXPECT_EQ(identity.priorSeeks(), 0u);
  // Fourteen frames of 3072 halfs at 2 bytes each are 86016 bytes. This is a lower bound, since
  // the source may count memory of its own on top.
  EXPECT_GE(identity.priorResidentBytes(), 14u * halfs * 2u);
  const uint16_t* early = identity.P(11);
  EXPECT_EQ(std::vector<uint16_t>(early, early + halfs), zu_test::expectedPrior(yuv, crop, 11));
  // After going back to frame 3, frame 11 is eight frames ahead, and reaching it costs exactly one
  // seek.
  EXPECT_EQ(identity.priorSeeks(), 1u);
  EXPECT_EQ(identity.prior()->NT(), nt);
}

}  // namespace
