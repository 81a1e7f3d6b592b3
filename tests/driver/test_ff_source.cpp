// FFmpeg member sources against real encoded fixtures: exact samples, refusals, seeking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zu_simd.h"
#include "driver/zu_driver_source.h"
#include "driver/zu_moviedec_ff.h"
#include "expected_frames.h"
#include "fixture_videos.h"
#include "libavcodec_version.h"
#include "yuv_reference.h"
#include "common/error_of.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using zu::testcommon::errorOf;

using zu_test::expectedCanvas;
using zu_test::libavcodecVersion;
using zu_test::expectedPrior;
using zu_test::video;

// One fixture with the size and frame count it is opened with; frames also sets how many reads
// must succeed before the end.
struct CanvasCase {
  const char* file;
  int w, h, frames;
};

TEST(FfSourceCanvas, DecodesExactPatternSamples) {
  const CanvasCase cases[] = {
      {"canvas12.mp4", 64, 48, 12},   // lossless H.264, declared frame count
      {"canvas12.mkv", 64, 48, 12},   // same stream, no declared count
      {"raw_yuv420p.nut", 64, 48, 4}, // planar chroma straight from the container
      {"raw_nv12.nut", 64, 48, 4},    // interleaved chroma
      {"raw_odd.nut", 63, 47, 4},     // odd width and height
  };
  for (const CanvasCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto src = zu::driver::openMp4(video(c.file), c.frames, c.w, c.h);
    // Three packed bytes per pixel with no row padding, odd sizes included: 64x48 gives 9216 bytes
    // and 63x47 gives 8883.
    ASSERT_EQ(src->frameBytes(), static_cast<size_t>(c.w) * c.h * 3);
    std::vector<uint8_t> frame(src->frameBytes());
    for (int n = 0; n < c.frames; ++n) {
      ASSERT_TRUE(src->next(frame.data())) << "frame " << n;
      ASSERT_EQ(frame, expectedCanvas(c.w, c.h, n)) << "frame " << n;
    }
    EXPECT_FALSE(src->next(frame.data()));
    EXPECT_FALSE(src->next(frame.data())) << "an exhausted source stays exhausted";
  }
}

// Each pixel yields three 16-bit values, so a 32x32 frame takes 6144 bytes. The buffer is a vector
// of uint16_t, hence the cast to the byte pointer that next() takes.
TEST(FfSourcePrior, DecodesFourFourFourToHalfPlanes) {
  auto src = zu::driver::openPriorHevc(video("prior444.mov"), 12, 32);
  ASSERT_EQ(src->W(), 32);
  ASSERT_EQ(src->H(), 32);
  ASSERT_EQ(src->frameBytes(), 32u * 32u * 6u);
  const std::vector<uint8_t> yuv = zu_test::readBytes(video("prior444.yuv"));
  // The raw reference holds twelve frames of three full-size 8-bit planes, 36864 bytes. A file of
  // another length stops the test before expectedPrior reads from it.
  ASSERT_EQ(yuv.size(), 12u * 3u * 32u * 32u);
  std::vector<uint16_t> frame(32 * 32 * 3);
  for (int n = 0; n < 12; ++n) {
    ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(frame.data())));
    ASSERT_EQ(frame, expectedPrior(yuv, 32, n)) << "frame " << n;
  }
  EXPECT_FALSE(src->next(reinterpret_cast<uint8_t*>(frame.data())));
}

// The open call is kept as a callable so that it throws inside errorOf, not while the table is
// being built.
struct Refusal {
  const char* what;
  std::function<void()> open;
  std::string message;
};

// These refusals come from the open call itself, before any frame is requested. The count row
// relies on canvas12.mp4 declaring its twelve frames; a container without a declared count opens
// even with a wrong number, as SeekPastAShortMemberNamesWhereItEnded shows.
TEST(FfSource, RefusesEveryMismatch) {
  const std::string mp4 = video("canvas12.mp4");
  const Refusal table[] = {
      {"unreadable container", [] { zu::driver::openMp4(video("garbage.mp4"), 12, 64, 48); },
       "zu_driver: " + video("garbage.mp4") + " is not a readable container"},
      {"missing file", [] { zu::driver::openMp4(video("absent.mp4"), 12, 64, 48); },
       "zu_driver: " + video("absent.mp4") + " is not a readable container"},
      {"wrong size", [&] { zu::driver::openMp4(mp4, 12, 32, 48); },
       "zu_driver: " + mp4 + " is 64x48, the manifest says 32x48 — refusing to rescale the driver"},
      {"declared count", [&] { zu::driver::openMp4(mp4, 13, 64, 48); },
       "zu_driver: " + mp4 + " carries 12 frames, the manifest says NT=13 — member/manifest mismatch, refusing"},
      {"prior size", [] { zu::driver::openPriorHevc(video("prior444.mov"), 12, 64); },
       "zu_driver: " + video("prior444.mov") + " is 32x32, the manifest says 64x64 — refusing to rescale the driver"},
  };
  for (const Refusal& r : table) EXPECT_EQ(errorOf(r.open), r.message) << r.what;
}

// The pixel layout is refused by the first next(), not by the open. Both opens sit outside
// errorOf, so a refusal there would escape and fail the test.
TEST(FfSource, RefusesPixelLayoutsItWasNotWrittenFor) {
  struct Case {
    std::string file;
    bool prior;
    std::string message;
  };
  const std::string canvasTail =
      ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — refusing rather than pasting "
      "onto a different pixel domain";
  const Case cases[] = {
      {"canvas_yuvj420p.mp4", false, " decoded to yuvj420p" + canvasTail},
      {"canvas_yuv422p.mp4", false, " decoded to yuv422p" + canvasTail},
      {"prior420.mov", true,
       " decoded to yuv420p, not the yuv444p a warp prior is authored in — a subsampled prior is a different mouth, "
       "refusing"},
  };
  for (const Case& c : cases) {
    const std::string path = video(c.file);
    // Size and count passed here have to suit the fixture, or the open would refuse first and the
    // layout check would not be reached.
    std::unique_ptr<zu::driver::Source> src =
        c.prior ? zu::driver::openPriorHevc(path, 4, 32) : zu::driver::openMp4(path, 4, 64, 48);
    std::vector<uint8_t> frame(src->frameBytes());
    EXPECT_EQ(errorOf([&] { src->next(frame.data()); }), "zu_driver: " + path + c.message);
  }
}

// Reads the frame index back from the top-left block (Y = 16 + 16 n, neutral chroma).
int frameIndexOf(const std::vector<uint8_t>& rgb) {
  // Neutral chroma makes the three channels equal, so comparing red is enough. Frame 3 has Y = 64,
  // giving (298 * 48 + 128) / 256 = 56 after rounding down. Neighbouring frames differ by 18 or 19
  // levels, so the twelve frames of the fixture stay distinct; -1 means no level matched exactly.
  for (int n = 0; n < 16; ++n) {
    uint8_t want[3];
    zu_test::canvasRgb(16 + 16 * n, 128, 128, want);
    if (rgb[0] == want[0]) return n;
  }
  return -1;
}

// Every seek is followed by one next(), so the position afterwards is the target plus one. The
// direction of each following seek depends on that.
TEST(FfSource, SeekDecodesAndDropsFromTheRightPlace) {
  auto src = zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48);
  std::vector<uint8_t> frame(src->frameBytes());
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(src->next(frame.data()));
  src->seek(0);  // backwards: rewinds
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frame, expectedCanvas(64, 48, 0));
  src->seek(5);  // forwards: drops frames 1..4
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frame, expectedCanvas(64, 48, 5));
  // Frame 6 would come next, so this goes backwards to a target in the middle: going back to the
  // start alone would return frame 0.
  src->seek(3);
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frameIndexOf(frame), 3);
  // Forwards again from position 4, to the last valid index. The read after it leaves the source
  // at its end, which the rewind below needs as its starting state.
  src->seek(11);
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frameIndexOf(frame), 11);
  EXPECT_FALSE(src->next(frame.data()));
  src->rewind();  // from the drained state
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frame, expectedCanvas(64, 48, 0));
  // Valid targets run from 0 to 11 for twelve frames, so the count itself is already out of range.
  EXPECT_EQ(errorOf([&] { src->seek(12); }), "zu_driver: seek outside the member");
  EXPECT_EQ(errorOf([&] { src->seek(-1); }), "zu_driver: seek outside the member");
}

TEST(FfSource, SeekPastAShortMemberNamesWhereItEnded) {
  // A four-frame member with no declared count, opened as twelve frames.
  auto src = zu::driver::openMp4(video("raw_yuv420p.nut"), 12, 64, 48);
  // Target 6 passes the range check because the source was opened as twelve frames. The end shows
  // up only while dropping: frames 0 to 3 exist, and the message reports 4, the first index that
  // could not be read.
  EXPECT_EQ(errorOf([&] { src->seek(6); }),
            "zu_driver: " + video("raw_yuv420p.nut") + " ended at frame 4 while seeking to 6");
}

TEST(FfSource, NameCarriesTheCompiledLibavcodecVersionAndDecoder) {
  auto canvas = zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48);
  EXPECT_EQ(canvas->name(), "mp4/libavcodec " + libavcodecVersion() + " h264");
  auto prior = zu::driver::openPriorHevc(video("prior444.mov"), 12, 32);
  EXPECT_EQ(prior->name(), "hevc444/libavcodec " + libavcodecVersion() + " hevc");
  const std::string build = zu::movieDecoderBuild();
  // The build string pairs the version with the configure options that the linked libavcodec
  // reports about itself.
  EXPECT_EQ(build, "libavcodec " + libavcodecVersion() + " / " + avcodec_configuration());
}

TEST(FfSource, ResidentBytesFollowPacketsAndDecoderThreads) {
  auto src = zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48);
  // One 8-bit 4:2:0 frame: a full luma plane plus two quarter-size chroma planes, 4608 bytes for
  // 64x48. With one thread the bound below is six of these, 27648 bytes; more threads only raise
  // the figure, hence the inequality.
  const size_t p = 64 * 48 * 3 / 2;
  const size_t before = src->residentBytes();
  EXPECT_GE(before, p * 6);  // at least one decoder thread: p x (threads + 5)
  std::vector<uint8_t> frame(src->frameBytes());
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_GT(src->residentBytes(), before) << "the largest packet read counts";
  auto prior = zu::driver::openPriorHevc(video("prior444.mov"), 12, 32);
  // The same one-thread bound for 4:4:4, where a frame takes three full planes: 3072 bytes times 6
  // is 18432.
  EXPECT_GE(prior->residentBytes(), 32u * 32u * 3u * 6u);
}

TEST(FfSource, HwDecoderOffIsAnnouncedOnEveryOpen) {
  ::setenv("ZU_DRIVER_HWDEC", "0", 1);
  // Both opens must print this same line, so it names h264_cuvid even for the HEVC prior.
  const std::string line =
      "[zu-driver] ZU_DRIVER_HWDEC=0 — h264_cuvid not attempted; the software decoder is the one decoder on this "
      "fleet (same samples)\n";
  // The variable has to be set before the opens, and the capture spans just those two calls. It is
  // cleared again before the checks so that later tests in this process do not inherit it.
  testing::internal::CaptureStderr();
  auto canvas = zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48);
  auto prior = zu::driver::openPriorHevc(video("prior444.mov"), 12, 32);
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("ZU_DRIVER_HWDEC");
  // Whole-string equality: a missing line, a repeated one or other output on stderr during the
  // opens fails the test.
  EXPECT_EQ(err, line + line);
  // The software decoder gives the same samples.
  std::vector<uint8_t> frame(canvas->frameBytes());
  ASSERT_TRUE(canvas->next(frame.data()));
  EXPECT_EQ(frame, expectedCanvas(64, 48, 0));
}

TEST(FfSource, HwDecoderAttemptFallsBackToTheSameSamples) {
  ::unsetenv("ZU_DRIVER_HWDEC");
  testing::internal::CaptureStderr();
  auto canvas = zu::driver::openMp4(video("canvas12.mp4"), 12, 64, 48);
  const std::string err = testing::internal::GetCapturedStderr();
  // The lookup finds a decoder only if this libavcodec was built with it, so it selects which
  // stderr output to expect.
  if (avcodec_find_decoder_by_name("h264_cuvid")) {
    // Present in the build but without a device here: the refusal is announced.
    EXPECT_NE(err.find("[zu-driver] h264_cuvid refused " + video("canvas12.mp4") +
                       " — falling back to the software h264 decoder (same samples, more CPU)\n"),
              std::string::npos)
        << err;
  } else {
    // Only the driver's own prefix is searched for, so messages from other libraries do not
    // matter.
    EXPECT_EQ(err.find("[zu-driver]"), std::string::npos) << "an absent hardware decoder is silent";
  }
  // Both branches must end on the software decoder: the name says h264, not h264_cuvid.
  EXPECT_EQ(canvas->name(), "mp4/libavcodec " + libavcodecVersion() + " h264");
  std::vector<uint8_t> frame(canvas->frameBytes());
  ASSERT_TRUE(canvas->next(frame.data()));
  EXPECT_EQ(frame, expectedCanvas(64, 48, 0));
}

}  // namespace
