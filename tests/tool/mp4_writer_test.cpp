// The mp4 writer: video and sound in sync, nothing under the final name until finish().
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "tool_fixture.h"
#include "zu_mp4_writer.h"

namespace zu::tool {
namespace {

using testcommon::TempDir;

// Drives the mp4 writer directly with small flat pictures and a sine tone, then reads the result
// back with the probes to compare frame count and durations. The writer lives in an inner block,
// so its destructor has run before the final look at the directory. That order matters for both
// outcomes: a finished clip must be the only file, and an unfinished one must leave none. The
// refusals are checked through the text of the exception.
std::vector<uint8_t> grey(int w, int h, uint8_t level) { return std::vector<uint8_t>(size_t(w) * h * 3, level); }

struct Clip {
  int frames;
  int lastFrameSamples;  // samples given with the last frame (640 = a whole frame)
};
void PrintTo(const Clip& c, std::ostream* os) { *os << c.frames << " frames, last with " << c.lastFrameSamples; }

class Mp4Sync : public ::testing::TestWithParam<Clip> {};

TEST_P(Mp4Sync, VideoFramesAndSoundDurationMatchWhatWasGiven) {
  const Clip c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_mp4");
  const std::string path = dir / "clip.mp4";
  std::vector<float> speech(640);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = 0.3f * std::sin(float(i) * 0.17f);
  {
    Mp4Writer w(path, Mp4Format{64, 48, 25, PixelLayout::Rgb24, true});
    // 16000 samples per second over 25 frames is 640. The test stops on any other value, because
    // the speech buffer holds just that many.
    ASSERT_EQ(w.samplesPerFrame(), 640);
    for (int k = 0; k < c.frames; ++k) {
      // The level wraps past 255, so frame 64 is back at 0, but neighbouring frames still differ.
      const auto img = grey(64, 48, uint8_t(4 * k));
      w.writeFrame(img.data(), speech.data(), k + 1 == c.frames ? c.lastFrameSamples : 640);
    }
    w.finish();
  }
  EXPECT_EQ(tooltest::probeVideoFrames(path), c.frames);
  // For 31 frames ending with 100 samples this is 19300 / 16000 = 1.206 s, against 1.24 s of
  // video. The half-frame tolerance of 0.02 s is smaller than that difference, so sound padded to
  // a whole frame would fail.
  const double sound = ((c.frames - 1) * 640 + c.lastFrameSamples) / 16000.0;
  EXPECT_NEAR(tooltest::probeDuration(path, "a:0"), sound, 0.5 / 25);
  EXPECT_NEAR(tooltest::probeDuration(path, "v:0"), c.frames / 25.0, 0.5 / 25);
  EXPECT_EQ(tooltest::listDir(dir.path()), std::vector<std::string>{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(Clips, Mp4Sync, ::testing::Values(Clip{1, 640}, Clip{30, 640}, Clip{31, 100}, Clip{77, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.frames) + "_frames_last_" +
                                  std::to_string(info.param.lastFrameSamples) + "_samples";
                         });

TEST(Mp4Writer, LeavesNothingBehindWithoutFinish) {
  TempDir dir(testcommon::systemTempRoot(), "zu_mp4");
  {
    Mp4Writer w(dir / "clip.mp4", Mp4Format{64, 48, 25, PixelLayout::Rgba, true});
    const std::vector<uint8_t> img(64 * 48 * 4, 200);
    // A null pointer with a count of 0 gives a frame no sound, so the writer has to accept
    // pictures alone.
    for (int k = 0; k < 10; ++k) w.writeFrame(img.data(), nullptr, 0);
    EXPECT_EQ(tooltest::listDir(dir.path()).size(), 1u);  // the temporary file, not clip.mp4
    EXPECT_NE(tooltest::listDir(dir.path())[0], "clip.mp4");
  }
  EXPECT_TRUE(tooltest::listDir(dir.path()).empty());
}

TEST(Mp4Writer, RefusesAMissingDirectoryAndOddSizes) {
  TempDir dir(testcommon::systemTempRoot(), "zu_mp4");
  EXPECT_EQ(testcommon::errorOf([&] { Mp4Writer(dir / "nope/clip.mp4", Mp4Format{64, 48, 25, PixelLayout::Rgb24, true}); }),
            "cannot write " + dir / "nope/clip.mp4" + ": directory " + dir / "nope" + " does not exist");
  EXPECT_EQ(testcommon::errorOf([&] { Mp4Writer(dir / "clip.mp4", Mp4Format{63, 48, 25, PixelLayout::Rgb24, false}); }),
            "mp4 writer: H.264 4:2:0 needs even frame sizes, got 63x48");
  // Both refusals must come before any file is created, the temporary one included.
  EXPECT_TRUE(tooltest::listDir(dir.path()).empty());
}

}  // namespace
}  // namespace zu::tool
