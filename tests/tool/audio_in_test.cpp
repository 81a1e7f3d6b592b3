// Speech files in: every format and layout FFmpeg reads becomes 16 kHz mono; bad files are
// refused with one line naming the file.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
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

// Writes audio files of many kinds into a temporary directory, runs them through readSpeech and
// checks the samples or the refusal. Tones in several containers, rates and channel counts must
// come out with the right length and pitch in both sample forms. Unusable files must give a single
// line with their path and the reason. WAV files built byte by byte then place one odd sample or
// byte at a known position, so that clipping and error times can be checked exactly.
struct Format {
  const char* name;
  int rate, channels;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class SpeechFormats : public ::testing::TestWithParam<Format> {};

// Zero crossings per second of a decoded 440 Hz tone: 880 whatever the source rate.
double crossingsPerSecond(const std::vector<float>& v) {
  int n = 0;
  // Each sign change adds one, and the sum is divided by the length in seconds. An empty vector
  // gives 0/0, a NaN, which the EXPECT_NEAR of the caller rejects.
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
  // Catches samples passed on without resampling, even where the length looks right: a 44100 Hz
  // tone taken as 16 kHz would give about 880 * 16000 / 44100 = 319 crossings.
  EXPECT_NEAR(crossingsPerSecond(s.f32), 880.0, 10.0);
  const Speech pcm = readSpeech(path, SampleKind::S16);
  // Must stop the test on a mismatch, because the loop below indexes both vectors with the same i.
  ASSERT_EQ(pcm.s16.size(), s.f32.size());
  // Compares every 97th sample as a fraction of full scale, with two 16-bit steps of room for
  // rounding.
  for (size_t i = 0; i < s.f32.size(); i += 97) EXPECT_NEAR(pcm.s16[i] / 32768.0, s.f32[i], 2.0 / 32768) << i;
}

INSTANTIATE_TEST_SUITE_P(Files, SpeechFormats,
                         ::testing::Values(Format{"mono16k.wav", 16000, 1}, Format{"stereo44k.wav", 44100, 2},
                                           Format{"stereo48k.flac", 48000, 2}, Format{"mono22k.mp3", 22050, 1},
                                           Format{"mono8k.ogg", 8000, 1}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so mono16k.wav becomes mono16k_wav. The cast keeps a negative
                           // char out of isalnum, where it would be undefined behaviour.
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
  // Searches for the tag instead of assuming a fixed header length, since a writer may put other
  // chunks before the samples.
  const std::string bytes = testcommon::readFile(path);
  const size_t at = bytes.find("data");
  EXPECT_NE(at, std::string::npos);
  return at + 8;
}

// Makes the file a case needs in dir; returns its path.
std::string makeBadFile(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  // Returns before anything is written, so the path names no file and opening it must fail.
  if (name == "missing.wav") return path;
  if (name == "empty.wav") testcommon::writeFile(path, "");
  if (name == "text.wav") testcommon::writeFile(path, "this is not audio at all, only words\n");
  if (name == "video_only.mp4") {
    // The only input is a generated red picture, so the result is a valid media file without an
    // audio stream. This needs an ffmpeg program with libx264 on the machine.
    EXPECT_EQ(tooltest::runCommand("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64:d=0.4 -c:v libx264 " + path).status,
              0);
  }
  if (name == "truncated.wav") {
    tooltest::writeTone(path, 2.0, 16000, 1);
    // Two seconds at 16 kHz are 32000 samples, so the 16000 bytes kept fall short of the declared
    // length whatever the sample width.
    EXPECT_EQ(::truncate(path.c_str(), long(wavDataOffset(path)) + 16000), 0);  // the header still declares 2 s
  }
  if (name == "no_samples.wav") {
    tooltest::writeTone(path, 1.0, 16000, 1);
    // The header still declares a second of sound here too, yet the case expects the refusal about
    // missing samples, not the one about truncation.
    EXPECT_EQ(::truncate(path.c_str(), long(wavDataOffset(path))), 0);  // the header only
  }
  return path;
}

TEST_P(SpeechRefusals, SayWhatIsWrongInOneLine) {
  const BadFile c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_badspeech");
  const std::string path = makeBadFile(dir, c.name);
  const std::string err = testcommon::errorOf([&] { readSpeech(path, SampleKind::Float); });
  // If readSpeech accepted the file, the text would be "(no error)", which holds no path, so this
  // check fails as well.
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

// A 16 kHz mono WAV file of 32-bit float samples (format 3), or of 16-bit samples with one odd
// byte after them that the data chunk counts.
std::string floatWav(const std::vector<float>& samples) {
  // Copies the integer in the byte order of the host, which matches the little-endian fields of
  // RIFF on a little-endian machine.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  // Field order is format, channels, sample rate, bytes per second, bytes per frame and bits per
  // sample. The values must agree: 16000 frames of 4 bytes make 64000 bytes per second.
  const std::string fmt = u16(3) + u16(1) + u32(16000) + u32(64000) + u16(4) + u16(32);
  const std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" + u32(uint32_t(data.size())) + data;
  // The RIFF size counts what follows it, from "WAVE" on, so it is the length of body and leaves
  // out the eight bytes of tag and size.
  return "RIFF" + u32(uint32_t(body.size())) + body;
}

std::string pcmWavWithOddByte(int samples) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data;
  for (int i = 0; i < samples; ++i) data += u16(uint16_t(int16_t(8000 * std::sin(i * 0.2))));
  // With 1600 samples the data chunk declares 3201 bytes: 1600 whole samples and one byte that
  // cannot form another. The test expects exactly 1600 samples back.
  data += 'x';
  const std::string fmt = u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) + u16(16);
  // The pad byte brings the odd-sized chunk to an even length. It counts in the RIFF size but not
  // in the size of the data chunk.
  const std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" + u32(uint32_t(data.size())) + data +
                           std::string(1, '\0');  // the chunk's pad byte
  return "RIFF" + u32(uint32_t(body.size())) + body;
}

// A tenth of a second of tone at half scale, so the replaced sample is the only one that can be
// clipped or refused. The index must be below 1600.
std::vector<float> toneWith(float odd, size_t at) {
  std::vector<float> v(1600);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(float(i) * 0.2f);
  v[at] = odd;
  return v;
}

struct SampleCase {
  const char* name;
  const char* refusal;  // part of the one-line refusal, or null when the file is read
  size_t samples;       // when read: samples decoded
  size_t clipped;       // when read: samples clipped to full scale
};
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SpeechSamples : public ::testing::TestWithParam<SampleCase> {};

// Both forms (float for speak, 16-bit for live) treat the samples alike.
TEST_P(SpeechSamples, AreRefusedClippedOrReadAlikeInBothForms) {
  const SampleCase c = GetParam();
  const std::string name = c.name;
  TempDir dir(testcommon::systemTempRoot(), "zu_samples");
  std::string path = dir / "speech.wav";
  // The position fixes the time in the message: 800 / 16000 is 0.050 s, and sample 1000 below
  // gives 0.0625 s, shown as 0.062.
  if (name == "nan_sample") testcommon::writeFile(path, floatWav(toneWith(std::nanf(""), 800)));
  if (name == "inf_sample") testcommon::writeFile(path, floatWav(toneWith(-HUGE_VALF, 1000)));
  if (name == "far_out_of_range") testcommon::writeFile(path, floatWav(toneWith(1e30f, 5)));
  if (name == "slightly_over_full_scale") testcommon::writeFile(path, floatWav(toneWith(-1.5f, 7)));
  if (name == "pcm_with_odd_trailing_byte") testcommon::writeFile(path, pcmWavWithOddByte(1600));
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang. The
  // refusal has to come from the file type, as it must for /dev/zero, which never ends.
  if (name == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  if (name == "dev_zero") path = "/dev/zero";
  for (SampleKind kind : {SampleKind::Float, SampleKind::S16}) {
    SCOPED_TRACE(kind == SampleKind::Float ? "float" : "s16");
    if (c.refusal != nullptr) {
      const std::string err = testcommon::errorOf([&] { readSpeech(path, kind); });
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the path.
      EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      continue;
    }
    const Speech s = readSpeech(path, kind);
    ASSERT_EQ(s.samples(), c.samples);
    EXPECT_EQ(s.clipped, c.clipped);
    // A NaN fails both comparisons, so this also rejects one that slipped through.
    for (float x : s.f32) ASSERT_TRUE(x >= -1.0f && x <= 1.0f) << x;
    if (c.clipped == 0) continue;
    // The clipped sample is full scale with its sign (sample 5 is +1e30, sample 7 is -1.5).
    const size_t at = name == "far_out_of_range" ? 5 : 7;
    const float expected = name == "far_out_of_range" ? 1.0f : -1.0f;
    // The 16-bit range is not symmetric: +1.0 becomes 32767, while -1.0 becomes -32768.
    if (kind == SampleKind::Float) EXPECT_EQ(s.f32[at], expected);
    else EXPECT_EQ(s.s16[at], expected > 0 ? 32767 : -32768);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpeechSamples,
    ::testing::Values(SampleCase{"nan_sample", "holds a sample that is not a finite number (nan) at 0.050 s", 0, 0},
                      SampleCase{"inf_sample", "holds a sample that is not a finite number (inf) at 0.062 s", 0, 0},
                      SampleCase{"far_out_of_range", nullptr, 1600, 1},
                      SampleCase{"slightly_over_full_scale", nullptr, 1600, 1},
                      SampleCase{"pcm_with_odd_trailing_byte", nullptr, 1600, 0},
                      SampleCase{"fifo", "is a FIFO, not an audio file", 0, 0},
                      SampleCase{"dev_zero", "is a character device, not an audio file", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zu::tool
