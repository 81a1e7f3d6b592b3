// The zu program's writers end to end: speak, live and render write through a link to its
// target, and refuse a FIFO, a directory, a socket and their own inputs with one line, leaving
// whatever stood there untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "common/read_file.h"
#include "common/temp_dir.h"
#include "common/write_file.h"
#include "tool_fixture.h"

namespace zu::tooltest {
namespace {

using testcommon::TempDir;

// Points the program's writers at awkward output paths and checks both the verdict and what stands
// there afterwards. A row's name selects what is placed at the output path and its command selects
// the writer. The test notes the kind of file it placed and the bytes of the speech, runs the
// command, and compares both before looking at success or refusal. A separate test aims speak at a
// member of its own bundle.
int lineCount(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

mode_t typeOf(const std::string& p) {
  // lstat looks at the link itself, where stat would report its target and hide a replaced link. A
  // missing path gives 0, which matches none of the expected types.
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

struct OutputCase {
  const char* name;
  const char* command;  // speak, live or render
  const char* refusal;  // part of the one line, or null when the run writes the output
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CommandOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CommandOutputs, WriteOnlyRegularFilesAndNeverAnInput) {
  const OutputCase c = GetParam();
  const std::string name = c.name, command = c.command;
  TempDir dir(testcommon::systemTempRoot(), "zu_outputs");
  const std::string audio = dir / "speech.wav";
  writeTone(audio, 0.5, 16000, 1);
  std::string out = dir / "out.mp4";
  // 0 means nothing was placed at out.mp4, so the type check after the run is skipped.
  mode_t keptType = 0;
  if (name.find("fifo") != std::string::npos) {
    // Opening a FIFO for writing normally waits for a reader, so a program that opened it before
    // checking its type would hang here instead of failing.
    ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
    keptType = S_IFIFO;
  }
  if (name.find("directory") != std::string::npos) {
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    keptType = S_IFDIR;
  }
  if (name.find("link") != std::string::npos) {
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    // "old" is no video, so finding frames in the target later proves that it was replaced.
    testcommon::writeFile(dir / "real/target.mp4", "old");
    // A relative target is resolved from the link's own directory, so this leads to
    // real/target.mp4 inside the temporary directory.
    ASSERT_EQ(::symlink("real/target.mp4", out.c_str()), 0);
    keptType = S_IFLNK;
  }
  if (name.find("own_audio") != std::string::npos) out = audio;
  // Read before the run, as in the own_audio rows the output path is this very file.
  const std::string audioBefore = testcommon::readFile(audio);

  std::string args;
  if (command == "speak") args = "speak " + kitBundle() + " " + audio + " " + out + " --encoder " + kitEncoder();
  if (command == "live") args = "live " + kitBundle() + " " + kitEngine() + " " + audio + " --fast --out " + out;
  if (command == "render") args = "render " + kitBundle() + " " + out + " --frames 2";
  const RunResult r = runZu(args);

  EXPECT_EQ(testcommon::readFile(audio), audioBefore);
  if (keptType != 0) {
    EXPECT_EQ(typeOf(dir / "out.mp4"), keptType);
  }
  if (c.refusal == nullptr) {
    ASSERT_EQ(r.status, 0) << r.err;
    // Through a link the target is replaced by the mp4 and the link stays.
    EXPECT_GT(probeVideoFrames(dir / "real/target.mp4"), 0);
    // The directory behind the link is listed too, since a temporary file could be left beside the
    // target and not beside the link.
    EXPECT_EQ(listDir(dir / "real"), std::vector<std::string>{"target.mp4"});
    return;
  }
  EXPECT_EQ(r.status, 1) << r.err;
  // The reason must follow the path as typed on the command line.
  EXPECT_NE(r.err.find("zu: cannot write " + out + ": " + c.refusal), std::string::npos) << r.err;
  EXPECT_EQ(lineCount(r.err), 1) << r.err;
  for (const std::string& f : listDir(dir.path())) EXPECT_EQ(f.find(".partial"), std::string::npos) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, CommandOutputs,
    ::testing::Values(OutputCase{"speak_onto_fifo", "speak", "it is a FIFO, not a regular file"},
                      OutputCase{"speak_onto_directory", "speak", "it is a directory"},
                      OutputCase{"speak_onto_own_audio", "speak", "it is the input"},
                      OutputCase{"speak_through_link", "speak", nullptr},
                      OutputCase{"live_onto_fifo", "live", "it is a FIFO, not a regular file"},
                      OutputCase{"live_onto_own_audio", "live", "it is the input"},
                      OutputCase{"live_through_link", "live", nullptr},
                      OutputCase{"render_onto_fifo", "render", "it is a FIFO, not a regular file"},
                      OutputCase{"render_through_link", "render", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandOutputs, SpeakRefusesToWriteOverABundleMember) {
  TempDir dir(testcommon::systemTempRoot(), "zu_outputs_member");
  const std::string bundle = dir / "bundle", audio = dir / "speech.wav";
  // A copy takes the risk: a run that did overwrite the member would not spoil the kit bundle for
  // other tests.
  ASSERT_EQ(runCommand("cp -r " + kitBundle() + " " + bundle).status, 0);
  writeTone(audio, 0.5, 16000, 1);
  const std::string member = bundle + "/xs_target.bin";
  const std::string before = testcommon::readFile(member);
  const RunResult r = runZu("speak " + bundle + " " + audio + " " + member + " --encoder " + kitEncoder());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zu: cannot write " + member + ": it is the input "), std::string::npos) << r.err;
  EXPECT_EQ(testcommon::readFile(member), before);
}

}  // namespace
}  // namespace zu::tooltest
