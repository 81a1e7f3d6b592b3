// The zu program on hostile audio and options: samples that are not finite numbers are refused by
// speak and live alike before any work, samples far beyond full scale are clipped with one warning
// (no failure after a whole render), a chunk director the user named must exist, and a huge
// --interrupt-at is reported in a short line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/write_file.h"
#include "tool_fixture.h"

namespace zu::tooltest {
namespace {

using testcommon::TempDir;

// A 16 kHz mono WAV of 32-bit float samples: a tone with one odd sample at 0.25 s.
void writeFloatWav(const std::string& path, float odd) {
  std::vector<float> v(16000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.4f * std::sin(float(i) * 0.15f);
  v[4000] = odd;
  auto u32 = [](uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [](uint16_t x) { return std::string(reinterpret_cast<const char*>(&x), 2); };
  const std::string data(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  const std::string body = "WAVEfmt " + u32(16) + u16(3) + u16(1) + u32(16000) + u32(64000) + u16(4) + u16(32) +
                           "data" + u32(uint32_t(data.size())) + data;
  testcommon::writeFile(path, "RIFF" + u32(uint32_t(body.size())) + body);
}

// Lines of standard error that are the tool's own ("zu: ..."), not the library's bracketed ones.
std::vector<std::string> toolLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const size_t cr = line.rfind('\r');  // the progress line redraws itself with carriage returns
    if (cr != std::string::npos) line = line.substr(cr + 1);
    if (line.rfind("zu", 0) == 0) lines.push_back(line);
  }
  return lines;
}

struct HostileCase {
  const char* name;
  const char* command;   // speak or live
  float odd;             // the odd sample of the audio
  const char* extra;     // more arguments
  int status;
  const char* expected;  // the one tool line on standard error (or its start when it ends in "...")
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileCommands : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCommands, FailEarlyWithOneLineOrWarnOnce) {
  const HostileCase c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_hostile");
  const std::string audio = dir / "speech.wav", out = dir / "out.mp4";
  writeFloatWav(audio, c.odd);
  const std::string command = c.command;
  const std::string args = command == "speak"
                               ? "speak " + kitBundle() + " " + audio + " " + out + " --encoder " + kitEncoder()
                               : "live " + kitBundle() + " " + kitEngine() + " " + audio + " --fast --out " + out;
  const RunResult r = runZu(args + " " + c.extra);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string expected = c.expected;
  for (size_t p = expected.find("$AUDIO"); p != std::string::npos; p = expected.find("$AUDIO"))
    expected.replace(p, 6, audio);
  const std::vector<std::string> lines = toolLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
    EXPECT_EQ(lines[0].rfind(expected.substr(0, expected.size() - 3), 0), 0u) << lines[0];
  else
    EXPECT_EQ(lines[0], expected);
  if (c.status == 0) {
    EXPECT_EQ(probeVideoFrames(out), 25);  // one second of speech
  } else {
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"speech.wav"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostileCommands,
    ::testing::Values(
        HostileCase{"speak_nan_sample", "speak", std::nanf(""), "", 1,
                    "zu: $AUDIO: holds a sample that is not a finite number (nan) at 0.250 s — refusing it"},
        HostileCase{"live_nan_sample", "live", std::nanf(""), "", 1,
                    "zu: $AUDIO: holds a sample that is not a finite number (nan) at 0.250 s — refusing it"},
        HostileCase{"live_inf_sample", "live", HUGE_VALF, "", 1,
                    "zu: $AUDIO: holds a sample that is not a finite number (inf) at 0.250 s — refusing it"},
        HostileCase{"speak_far_out_of_range_sample", "speak", 1e30f, "", 0,
                    "zu: warning: $AUDIO: 1 samples lie beyond full scale (peak 1e+30); clipped to [-1, 1]"},
        HostileCase{"live_steady_model_missing", "live", 0.0f, "--steady-model nonexist", 1,
                    "zu: --steady-model nonexist: the bundle ..."},
        HostileCase{"live_interrupt_at_1e308", "live", 0.0f, "--interrupt-at 1e308", 2,
                    "zu live: --interrupt-at 1e+308 is not within the 1.000 s of speech (zu --help shows the usage)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole clip's speech motion comes before the first frame: the wait shows on the status line.
TEST(SpeakProgress, TheDeltaPhaseShowsOnTheStatusLine) {
  TempDir dir(testcommon::systemTempRoot(), "zu_speak_deltas");
  const std::string audio = dir / "speech.wav";
  writeTone(audio, 12.0, 16000, 1);
  const RunResult r = runZu("speak " + kitBundle() + " " + audio + " " + dir / "out.mp4" + " --encoder " + kitEncoder() +
                            " --skip 290");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t wait = r.err.find("] computing the speech motion of 12.0 s of audio (frames follow)");
  const size_t bar = r.err.find("10/10 frames");
  ASSERT_NE(wait, std::string::npos) << r.err;
  ASSERT_NE(bar, std::string::npos) << r.err;
  EXPECT_LT(wait, bar);
}

}  // namespace
}  // namespace zu::tooltest
