/*
 * Runs outside programs for the tool tests and turns their exit status and printed text into
 * values a test can check. runZu, writeTone and both probes build a command line for runCommand,
 * while the two kit builders go through placeOnce and return a path that stays fixed for the life
 * of the process. Arguments and paths are joined into shell text without quoting, so they must
 * hold no spaces or shell characters.
 */
#include "tool_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/read_file.h"
#include "common/run_script.h"
#include "common/temp_dir.h"

namespace zu::tooltest {
namespace {

// Follows links, and treats an empty file as absent, so a zero-length file does not pass for a
// built one.
bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

RunResult runCommand(const std::string& commandLine) {
  testcommon::TempDir tmp(testcommon::systemTempRoot(), "zu_tool_run");
  const std::string out = tmp / "out", err = tmp / "err";
  // The redirections bind to the last command only, so in a list such as "a; b" the output of a is
  // not captured.
  const int raw = std::system((commandLine + " >" + out + " 2>" + err).c_str());
  RunResult r;
  // std::system returns a wait status, not an exit code: on Linux, exit 3 arrives as 768. A shell
  // ended by a signal has no exit code and yields -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testcommon::readFile(out);
  r.err = testcommon::readFile(err);
  return r;
}

RunResult runZu(const std::string& args) { return runCommand(std::string(ZU_TOOL_PROGRAM) + " " + args); }

void writeTone(const std::string& path, double seconds, int rate, int channels) {
  const RunResult r = runCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                           ":duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) + " " + path);
  if (r.status != 0) throw std::runtime_error("ffmpeg could not write " + path + ": " + firstLine(r.err));
}

const std::string& kitBundle() {
  // The lambda runs on the first call in this process. If it throws, the static stays unset and
  // the next call tries again.
  static const std::string dir = [] {
    const std::string d = std::string(ZU_TEST_BINARY_DIR) + "/tool_kit_bundle";
    testcommon::placeOnce(
        d, [&] { return isFile(d + "/fca_stream.onnx") && isFile(d + "/manifest.json"); },
        [](const std::string& staging) {
          testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/bundlekit.py",
                                                           staging + " --nt 4 --crop 128 --width 160 --height 120 "
                                                                     "--frames 8 --fca > /dev/null"),
                                 "bundle kit");
        },
        "the kit bundle is missing after building it: ");
    return d;
  }();
  return dir;
}

std::string kitEncoder() { return kitBundle() + "/fca_encoder.onnx"; }

const std::string& kitEngine() {
  static const std::string dir = [] {
    const std::string d = std::string(ZU_TEST_BINARY_DIR) + "/tool_kit_engine";
    testcommon::placeOnce(
        d, [&] { return isFile(d + "/a2x_enc_stream.onnx") && isFile(d + "/w2v8.onnx"); },
        [](const std::string& staging) {
          // Both scripts receive the same staging directory, so the engine is complete only after
          // the second one.
          testcommon::runOrThrow(
              testcommon::pythonCommand("tools/bundlekit/a2x_kit.py", "engine " + staging + " --nt 4 --kit-face"),
              "a2x engine kit");
          testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/a2x_kit.py", "w2v " + staging + " --pair new"),
                                 "speech encoder kit");
        },
        "the kit engine is missing after building it: ");
    return d;
  }();
  return dir;
}

int probeVideoFrames(const std::string& path) {
  const RunResult r = runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                           "-of csv=p=0 " + path);
  // Empty output is tested besides the status, because atoi would turn it into 0 frames instead of
  // -1.
  if (r.status != 0 || r.out.empty()) return -1;
  return std::atoi(r.out.c_str());
}

double probeDuration(const std::string& path, const std::string& stream) {
  const RunResult r = runCommand("ffprobe -v error -select_streams " + stream + " -show_entries stream=duration -of csv=p=0 " +
                           path);
  if (r.status != 0 || r.out.empty()) return -1;
  return std::atof(r.out.c_str());
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, just like an empty one. readdir
  // promises no order, hence the sort below.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zu::tooltest
