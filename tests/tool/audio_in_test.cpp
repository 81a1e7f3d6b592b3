// Speech files in: every format and layout FFmpeg reads becomes 16 kHz mono; bad files are
// refused with one line naming the file.
#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

#include <cctype>
#include <cmath>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "common/write_file.h"
#include "tool_fixture.h"
#include "zu_audio_in.h"

namespace zu::tool {
namespace {

using testcommon::TempDir;

struct Format {
  const char* name;
  int rate, channels;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class SpeechFormats : public ::testing::TestWithParam<Format> {};

// Zero crossings per second of a decoded 440 Hz tone: 880 whatever the source rate.
double crossingsPerSecond(const std::vector<float>& v) {
  int n = 0;
  for (size_t i = 1; i < v.size(); ++i) n += (v[i - 1] < 0) != (v[i] < 0);
  return n / (double(v.size()) / kSpeechRate);
}

TEST_P(SpeechFormats, DecodeTo16kMonoWithTheirDurationAndPitch) {
  const Format f = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_speech");
  const std::string path = dir / f.name;
  tooltest::writeTone(path, 1.5, f.rate, f.channels);
  const Speech s = readSpeech(path, SampleKind::Float);
  EXPECT_EQ(s.sourceRate, f.rate);
  EXPECT_EQ(s.sourceChannels, f.channels);
  // Lossy codecs may add a frame of priming; the duration stays within 30 ms.
  EXPECT_NEAR(double(s.f32.size()), 1.5 * kSpeechRate, 0.03 * kSpeechRate);
  EXPECT_NEAR(crossingsPerSecond(s.f32), 880.0, 10.0);
  const Speech pcm = readSpeech(path, SampleKind::S16);
  ASSERT_EQ(pcm.s16.size(), s.f32.size());
  for (size_t i = 0; i < s.f32.size(); i += 97) EXPECT_NEAR(pcm.s16[i] / 32768.0, s.f32[i], 2.0 / 32768) << i;
}

INSTANTIATE_TEST_SUITE_P(Files, SpeechFormats,
                         ::testing::Values(Format{"mono16k.wav", 16000, 1}, Format{"stereo44k.wav", 44100, 2},
                                           Format{"stereo48k.flac", 48000, 2}, Format{"mono22k.mp3", 22050, 1},
                                           Format{"mono8k.ogg", 8000, 1}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

struct BadFile {
  const char* name;
  const char* expected;  // part of the one-line refusal
};
void PrintTo(const BadFile& f, std::ostream* os) { *os << f.name; }

class SpeechRefusals : public ::testing::TestWithParam<BadFile> {};

// Where the samples of a WAV file start (after the "data" chunk's tag and size).
size_t wavDataOffset(const std::string& path) {
  const std::string bytes = testcommon::readFile(path);
  const size_t at = bytes.find("data");
  EXPECT_NE(at, std::string::npos);
  return at + 8;
}

// Makes the file a case needs in dir; returns its path.
std::string makeBadFile(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  if (name == "missing.wav") return path;
  if (name == "empty.wav") testcommon::writeFile(path, "");
  if (name == "text.wav") testcommon::writeFile(path, "this is not audio at all, only words\n");
  if (name == "video_only.mp4") {
    EXPECT_EQ(tooltest::runCommand("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64:d=0.4 -c:v libx264 " + path).status,
              0);
  }
  if (name == "truncated.wav") {
    tooltest::writeTone(path, 2.0, 16000, 1);
    EXPECT_EQ(::truncate(path.c_str(), long(wavDataOffset(path)) + 16000), 0);  // the header still declares 2 s
  }
  if (name == "no_samples.wav") {
    tooltest::writeTone(path, 1.0, 16000, 1);
    EXPECT_EQ(::truncate(path.c_str(), long(wavDataOffset(path))), 0);  // the header only
  }
  return path;
}

TEST_P(SpeechRefusals, SayWhatIsWrongInOneLine) {
  const BadFile c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_badspeech");
  const std::string path = makeBadFile(dir, c.name);
  const std::string err = testcommon::errorOf([&] { readSpeech(path, SampleKind::Float); });
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, SpeechRefusals,
                         ::testing::Values(BadFile{"missing.wav", "cannot open (No such file or directory)"},
                                           BadFile{"empty.wav", "is empty (0 bytes)"},
                                           BadFile{"text.wav", "is not a media file FFmpeg can read"},
                                           BadFile{"video_only.mp4", "has no audio stream"},
                                           BadFile{"truncated.wav", "is truncated: its header declares 2.000 s"},
                                           BadFile{"no_samples.wav", "holds no audio samples"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace zu::tool
