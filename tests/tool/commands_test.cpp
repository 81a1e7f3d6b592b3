// The zu program end to end on the kit bundle: speak and live write mp4s whose video and sound
// match the speech; bad inputs exit non-zero with one line and leave no mp4.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/temp_dir.h"
#include "common/write_file.h"
#include "tool_fixture.h"
#include "zu_audio_in.h"

// Runs the zu program as a child process on short generated tones and judges it by exit status,
// printed text and the files left behind. A test makes its own temporary directory, writes the
// speech there, builds a command line, then probes the mp4 or lists the directory, so a stray file
// shows up as a difference. Tables feed rows to the parameterized tests, where a row's name or
// command picks the setup. The kill test spawns the process itself because it needs the pid; it
// passes on environ, which POSIX leaves to the program to declare.
extern char** environ;

namespace zu::tooltest {
namespace {

using testcommon::TempDir;

// Lines of text that end with a newline.
int lineCount(const std::string& s) {
  // Text after the last newline is not counted, so 1 means exactly one finished line.
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct SpeakCase {
  const char* name;
  double seconds;
  // rate and channels shape only the input file; the expected frame count is worked out at 16 kHz
  // whatever they are.
  int rate, channels, skip;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// failures then show the case name instead of raw bytes.
void PrintTo(const SpeakCase& c, std::ostream* os) { *os << c.name; }

class Speak : public ::testing::TestWithParam<SpeakCase> {};

TEST_P(Speak, WritesOneFramePer640SamplesAndTheSoundOfTheSpeech) {
  const SpeakCase c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_speak");
  const std::string audio = dir / "speech.wav", out = dir / "out.mp4";
  writeTone(audio, c.seconds, c.rate, c.channels);
  const RunResult r = runZu("speak " + kitBundle() + " " + audio + " " + out + " --encoder " + kitEncoder() +
                      " --scale 0.5 --skip " + std::to_string(c.skip));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("wrote " + out), std::string::npos) << r.out;
  const long long samples = std::llround(c.seconds * 16000);
  // Adding 639 before the division rounds a partial frame up: 0.97 s is 15520 samples or 24.25
  // frames, and gives 25. The skip comes off afterwards, so 0.8 s gives 20 frames and, with 3
  // skipped, 17.
  const int frames = int((samples + 639) / 640) - c.skip;
  EXPECT_EQ(probeVideoFrames(out), frames);
  // The sound is the speech from the first delivered frame on: within one frame of its length.
  EXPECT_NEAR(probeDuration(out, "a:0"), c.seconds - c.skip / 25.0, 1.0 / 25);
  // The exact list also rules out a leftover temporary file. The extra parentheses keep the comma
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.mp4", "speech.wav"}));
}

// The lambda makes the row's name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clips, Speak,
                         ::testing::Values(SpeakCase{"mono16k", 1.0, 16000, 1, 0},
                                           SpeakCase{"stereo44k_partial_last_frame", 0.97, 44100, 2, 0},
                                           SpeakCase{"skip3", 0.8, 22050, 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSpeak {
  const char* name;
  const char* expected;  // part of the one line on stderr
  // In the table 1 goes with a run that fails on its files or has no frames left to write, and 2
  // with a command line that lacks an option or its value.
  int status;
};
void PrintTo(const BadSpeak& c, std::ostream* os) { *os << c.name; }

class SpeakRefusals : public ::testing::TestWithParam<BadSpeak> {};

TEST_P(SpeakRefusals, ExitNonZeroWithOneLineAndNoMp4) {
  const BadSpeak c = GetParam();
  // The name is more than a label: the comparisons below select the damage by it. A row renamed
  // without its comparison would run an intact command and fail for succeeding.
  const std::string name = c.name;
  TempDir dir(testcommon::systemTempRoot(), "zu_speak_bad");
  std::string bundle = kitBundle(), audio = dir / "speech.wav", out = dir / "out.mp4", extra;
  writeTone(audio, 0.5, 16000, 1);
  if (name == "missing_audio") audio = dir / "nothing.wav";
  // The assignment inside the call points audio at the text file before it is written, so the
  // command below gets notes.txt and not the tone.
  if (name == "not_audio") testcommon::writeFile(audio = dir / "notes.txt", "no sound here\n");
  if (name == "missing_out_dir") out = dir / "no/such/dir/out.mp4";
  if (name == "bundle_without_fca") {
    // The member is removed from a private copy, because the kit bundle also serves the other
    // tests.
    bundle = dir / "bundle";
    ASSERT_EQ(runCommand("cp -r " + kitBundle() + " " + bundle + " && rm " + bundle + "/fca_stream.onnx").status, 0);
  }
  if (name == "bundle_without_xs_target") {
    bundle = dir / "bundle";
    ASSERT_EQ(runCommand("cp -r " + kitBundle() + " " + bundle + " && rm " + bundle + "/xs_target.bin").status, 0);
  }
  // 0.5 s is 8000 samples, or 12.5 frames rounded up to 13, so skipping 13 leaves nothing to
  // write.
  if (name == "skip_everything") extra = " --skip 13";
  // extra is appended last to the command, so nothing follows --skip that could be taken for its
  // value.
  if (name == "skip_without_value") extra = " --skip";
  const std::string encoder = name == "no_encoder" ? "" : " --encoder " + kitEncoder();
  const RunResult r = runZu("speak " + bundle + " " + audio + " " + out + encoder + extra);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  // The library's diagnostics are bracketed lines; the tool's verdict is the one line starting "zu".
  int verdicts = 0;
  std::istringstream lines(r.err);
  // rfind with position 0 can only match at the start of the line, so a "zu" further along does
  // not count.
  for (std::string line; std::getline(lines, line);) verdicts += line.rfind("zu", 0) == 0;
  EXPECT_EQ(verdicts, 1) << r.err;
  // Searching for .mp4 anywhere in the name also catches a temporary file that carries it in the
  // middle.
  for (const std::string& f : listDir(dir.path())) EXPECT_EQ(f.find(".mp4"), std::string::npos) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SpeakRefusals,
    ::testing::Values(BadSpeak{"missing_audio", "nothing.wav: cannot open (No such file or directory)", 1},
                      BadSpeak{"not_audio", "notes.txt: is not a media file FFmpeg can read", 1},
                      BadSpeak{"missing_out_dir", "directory", 1},
                      BadSpeak{"bundle_without_fca", "fca_stream.onnx", 1},
                      BadSpeak{"bundle_without_xs_target", "zu_stream_create: cannot read xs_target.bin (NT*63 f32)", 1},
                      BadSpeak{"skip_everything", "gives 13 frames, all of them skipped by --skip 13", 1},
                      BadSpeak{"skip_without_value", "option --skip needs a value", 2},
                      BadSpeak{"no_encoder", "needs --encoder <fca-encoder.onnx>", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// This suite is plain Speak, while the parameterized tests above register as Clips/Speak, so the
// shared name does not clash.
TEST(Speak, AKilledRunLeavesNoFileBehind) {
  TempDir dir(testcommon::systemTempRoot(), "zu_speak_kill");
  // The mp4 gets a directory of its own, so any entry there comes from the run and not from the
  // test's speech file.
  const std::string audio = dir / "speech.wav", outDir = dir / "out";
  writeTone(audio, 30.0, 16000, 1);
  ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
  const std::string encoder = kitEncoder();
  // argv below points into these strings, so the vector must not change or go away before the
  // spawn.
  std::vector<std::string> args{ZU_TOOL_PROGRAM, "speak", kitBundle(), audio, outDir + "/out.mp4", "--encoder", encoder};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The spawned program finds the end of its arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // The child's output goes to /dev/null, as nobody here reads it; descriptors 1 and 2 are
  // replaced only in the child.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a usable path. It returns the error
  // number itself, with 0 for success.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // Wait for the temporary mp4 to appear (the run renders 750 frames, far longer than this takes).
  bool writing = false;
  // Polls every 10 ms for up to 6000 rounds, about a minute, and stops at the first entry. Killing
  // earlier would prove nothing, as there would be no file to clean up.
  for (int i = 0; i < 6000 && !writing; ++i) {
    writing = !listDir(outDir).empty();
    if (!writing) ::usleep(10000);
  }
  ASSERT_TRUE(writing);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  // Reaping the child first means it can no longer touch the directory when it is listed below.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The process has to die of the signal itself: a handler that tidied up and then exited with a
  // code would fail this check.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The message is evaluated only when the check fails, so indexing the first entry never meets an
  // empty list.
  EXPECT_TRUE(listDir(outDir).empty()) << listDir(outDir)[0];
}

TEST(Render, RefusesAPictureListWithAStrayItemAndWritesNothing) {
  TempDir dir(testcommon::systemTempRoot(), "zu_render_bad");
  // The slash binds tighter than the plus, so dir / "out.mp4" is joined first. Pictures and mp4
  // share one directory, which lets a single listing cover both.
  const RunResult r = runZu("render " + kitBundle() + " " + dir / "out.mp4" + " --png " + dir.path() + " --png-frames 1,x");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--png-frames expects frame numbers >= 0 separated by commas, got 'x' in '1,x'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lineCount(r.err), 1) << r.err;
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(Live, PullsSpeechFramesAroundAnInterruptAndWritesTheClipWithItsSound) {
  TempDir dir(testcommon::systemTempRoot(), "zu_live");
  const std::string audio = dir / "speech.wav", out = dir / "clip.mp4";
  // The interrupt at 1.0 s falls well inside the 2.4 s, leaving speech on both sides of it.
  writeTone(audio, 2.4, 22050, 1);
  const RunResult r = runZu("live " + kitBundle() + " " + kitEngine() + " " + audio +
                      " --fast --interrupt-at 1.0 --out " + out + " --png " + dir.path() + " --png-frames 0,1");
  ASSERT_EQ(r.status, 0) << r.err;
  int pulled = 0, idle = 0, speech = 0, ramp = 0;
  const size_t at = r.out.find("live: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Fields read with %*f are skipped and not counted, so a full match returns 4. The search above
  // takes the first "live: ", so this summary has to be printed before the other lines with that
  // prefix.
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "live: %d frames pulled in %*f s (%*f fps achieved): idle %d, speech %d, ramp %d",
                        &pulled, &idle, &speech, &ramp),
            4)
      << r.out;
  EXPECT_EQ(pulled, idle + speech + ramp);
  EXPECT_GT(speech, 0);
  EXPECT_GT(ramp, 0);
  EXPECT_NE(r.out.find("1 interrupt(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("utterance 1: first speech frame"), std::string::npos) << r.out;
  // The real-time figures: late ticks while speaking, and the longest gaps between speech frames
  // and between any two frames (the second bounds the first).
  const size_t pace = r.out.find("live: while speaking: ");
  ASSERT_NE(pace, std::string::npos) << r.out;
  int late = -1;
  double speechFps = -1, speechGap = -1, anyGap = -1;
  // The count proves the text only up to the fourth number; wording after it is not compared.
  ASSERT_EQ(std::sscanf(r.out.c_str() + pace,
                        "live: while speaking: %d frame(s) late against the 25 fps clock, %lf speech frames/s, "
                        "longest gap %lf ms between speech frames (%lf ms between any two frames)",
                        &late, &speechFps, &speechGap, &anyGap),
            4)
      << r.out;
  EXPECT_GE(late, 0);
  EXPECT_GT(speechFps, 0);
  EXPECT_GT(speechGap, 0);
  EXPECT_LE(speechGap, anyGap);
  // The clip holds idle and ramp frames as well as speech, so its length follows the pulled total.
  EXPECT_EQ(probeVideoFrames(out), pulled);
  // Every pulled frame carries one frame of sound (speech or silence).
  EXPECT_NEAR(probeDuration(out, "a:0"), pulled / 25.0, 1.0 / 25);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"clip.mp4", "speech.wav", "talk_0000.png", "talk_0001.png"}));
}

// Sum of squares of a file's speech at 16 kHz.
double energy(const std::string& path) {
  double e = 0;
  // Widening to double before the multiplication keeps the square and the sum from being rounded
  // to float.
  for (float v : tool::readSpeech(path, tool::SampleKind::Float).f32) e += double(v) * v;
  return e;
}

TEST(Live, TheClipCarriesEverySpeechSampleOnceAndSilenceElsewhere) {
  TempDir dir(testcommon::systemTempRoot(), "zu_live_sound");
  const std::string audio = dir / "speech.wav", out = dir / "clip.mp4";
  // 1.6 s is 25600 samples, exactly 40 frames, so no partial frame blurs the comparison. Sound
  // written twice would bring the ratio near 2.
  writeTone(audio, 1.6, 16000, 1);
  const RunResult r = runZu("live " + kitBundle() + " " + kitEngine() + " " + audio + " --fast --out " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  // Idle and ramp frames are silent and each speech frame carries its own 640 samples, so the
  // clip's sound holds the speech's energy once (AAC keeps it within a few percent).
  EXPECT_NEAR(energy(out) / energy(audio), 1.0, 0.05);
}

TEST(Live, RefusesAMissingEngineWithTheWarmUpsReason) {
  TempDir dir(testcommon::systemTempRoot(), "zu_live_bad");
  const std::string audio = dir / "speech.wav";
  writeTone(audio, 0.5, 16000, 1);
  // no_engine is never created, so the failure comes from warming up the session and not from
  // reading the speech.
  const RunResult r = runZu("live " + kitBundle() + " " + dir / "no_engine" + " " + audio + " --fast --out " + dir / "clip.mp4");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zu: the session's warm-up failed: "), std::string::npos) << r.err;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"speech.wav"});
}

// --model and --ep on the commands that run a director: a bad choice ends the command with one
// line before any output exists; a good one reaches the library.
struct DirectorCase {
  const char* name;
  const char* command;  // "live", "speak" or "render"
  const char* options;
  int status;
  const char* expected;  // part of standard error
};
void PrintTo(const DirectorCase& c, std::ostream* os) { *os << c.name; }

class DirectorOptions : public ::testing::TestWithParam<DirectorCase> {};

// The kit bundle with its per-frame director renamed to model_alt.onnx: only --model alt runs it.
const std::string& altBundle() {
  // The static runs the lambda once per process. An exception leaving it keeps the static
  // uninitialized, so the next caller tries again.
  static const std::string dir = [] {
    const std::string d = std::string(ZU_TEST_BINARY_DIR) + "/tool_kit_bundle_alt";
    // The readiness test looks for model_alt.onnx, which appears only after the rename, so a copy
    // that stopped before that step does not pass for finished.
    testcommon::placeOnce(
        d, [&] { return runCommand("test -f " + d + "/model_alt.onnx").status == 0; },
        [](const std::string& staging) {
          if (runCommand("cp -r " + kitBundle() + " " + staging + " && mv " + staging + "/model_render.onnx " + staging +
                         "/model_alt.onnx")
                  .status != 0)
            throw std::runtime_error("cannot copy the kit bundle to " + staging);
        },
        "the renamed kit bundle is missing after copying it: ");
    return d;
  }();
  return dir;
}

// altBundle() has no model_render.onnx, so a run without --model must fail, and a successful one
// shows that the option reached the director's loading.
TEST_P(DirectorOptions, RefuseWithOneLineAndNoOutputOrRunTheChosenDirector) {
  const DirectorCase c = GetParam();
  const std::string command = c.command;
  TempDir dir(testcommon::systemTempRoot(), "zu_director");
  const std::string audio = dir / "speech.wav", out = dir / "out.mp4";
  writeTone(audio, 0.6, 16000, 1);
  std::string args;
  if (command == "live") args = "live " + altBundle() + " " + kitEngine() + " " + audio + " --fast --out " + out;
  if (command == "speak") args = "speak " + altBundle() + " " + audio + " " + out + " --encoder " + kitEncoder();
  if (command == "render") args = "render " + altBundle() + " " + out + " --frames 2";
  const RunResult r = runZu(args + " " + c.options);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  if (c.status == 0) {
    EXPECT_GT(probeVideoFrames(out), 0);
    return;
  }
  // This counts the whole of standard error, so a refusal must come before the library prints
  // lines of its own. SpeakRefusals is looser and counts only the lines starting with "zu".
  EXPECT_EQ(lineCount(r.err), 1) << r.err;
  // The speech file is written for render too, though render does not use it, so one expected
  // listing serves all three commands.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"speech.wav"});
}

constexpr const char* kAllowedEps = "--ep expects one of cpu, neon, coreml, coreml:cpu, coreml:gpu, coreml:ane, got ";
// alt is the renamed member; b24_fp32 has to be in the kit bundle already. Adding or removing a
// director there changes this text.
constexpr const char* kNoRender = "has no director member model_render.onnx (--model render); its directors: alt, b24_fp32";

// A model the bundle lacks gives status 1, an option value refused outright gives 2. The NEON row
// shows that --ep is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Choices, DirectorOptions,
    ::testing::Values(
        DirectorCase{"live_default_model_missing", "live", "", 1, kNoRender},
        DirectorCase{"live_unknown_model", "live", "--model m4b", 1,
                     "has no director member model_m4b.onnx (--model m4b); its directors: alt, b24_fp32"},
        DirectorCase{"live_unknown_ep", "live", "--model alt --ep cuda", 2, "--ep expects one of cpu, neon"},
        DirectorCase{"live_empty_model", "live", "--model ''", 2, "--model expects a director key, got ''"},
        DirectorCase{"live_chosen_model", "live", "--model alt --ep cpu", 0, "session ready"},
        DirectorCase{"speak_unknown_model", "speak", "--model nope", 1,
                     "has no director member model_nope.onnx (--model nope); its directors: alt, b24_fp32"},
        DirectorCase{"speak_unknown_ep", "speak", "--model alt --ep NEON", 2, "got 'NEON'"},
        DirectorCase{"speak_chosen_model", "speak", "--model alt", 0, ""},
        // The kit director is no fused m4b graph: the native backend declines it and ONNX Runtime runs it.
        DirectorCase{"speak_neon_reaches_the_renderer", "speak", "--model alt --ep neon", 0, "NEON backend"},
        DirectorCase{"render_unknown_ep", "render", "--model alt --ep xnnpack", 2, kAllowedEps},
        DirectorCase{"render_default_model_missing", "render", "", 1, kNoRender}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zu::tooltest
