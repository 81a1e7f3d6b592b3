/*
 * Builds the engine and encoder files that the audio tests run on, gives each test a scratch
 * directory, and reruns a test in a process of its own under a chosen environment. Kit directories
 * are placed once under a stamped root, and the path helpers and environment lists are built on
 * top of them. Reference results travel through raw float files in the scratch directory to a
 * Python script and back. Scratch directories and child processes take their names from gtest's
 * current test, so both work only while a test is running.
 */
#include "a2x_fixture.h"

#include "common/kit_stamp.h"
#include "common/run_script.h"
#include "common/speech_signal.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace zu::test {
namespace {

// Only the presence of this variable is tested, not its value. It marks the child, which stops the
// child from spawning another one.
const char* kChildFlag = "ZU_A2X_TEST_CHILD";

// The mkdir results are ignored because the directories usually exist already. The subdirectory is
// named by a stamp over the three kit scripts, so a different stamp leads to a different set of
// kits.
std::string kitRoot() {
  const std::string top = std::string(ZU_TEST_BINARY_DIR) + "/a2x_kit";
  ::mkdir(top.c_str(), 0755);
  const std::string root = top + "/" + testcommon::kitStamp({"kit_onnx.py", "a2x_nets.py", "a2x_kit.py"});
  ::mkdir(root.c_str(), 0755);
  return root;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void runKit(const std::string& script, const std::string& args) {
  testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/" + script, args), "kit command failed");
}

// The target directory goes between the command and its options: "w2v --pair none" becomes "w2v
// <staging> --pair none". The rest keeps its leading space as the separator, and a bare "engine"
// leaves it empty.
std::string kitDir(const std::string& name, const std::string& cmdAndArgs) {
  const std::string dir = kitRoot() + "/" + name;
  const size_t sp = cmdAndArgs.find(' ');
  const std::string cmd = cmdAndArgs.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : cmdAndArgs.substr(sp);
  testcommon::placeOnce(
      dir, [&] { return isDir(dir); },
      [&](const std::string& staging) { runKit("a2x_kit.py", cmd + " " + staging + rest); },
      "cannot place kit directory ");
  return dir;
}

std::string legacyW2v() { return kitDir("w2v_legacy", "w2v --pair none") + "/w2v8.onnx"; }
std::string shortW2v() { return kitDir("w2v_short", "w2v --pair new") + "/w2v8.onnx"; }
std::string defaultEngine() { return kitDir("engine_default", "engine"); }

// Removes this process's scratch directories when it exits.
struct ScratchCleanup {
  std::vector<std::string> dirs;
  ~ScratchCleanup() {
    for (const std::string& d : dirs) std::system(("rm -rf '" + d + "'").c_str());
  }
};

// The path depends only on the test and the process id, so a second call in the same test returns
// the same directory, emptied. The id keeps a parent and its child apart, though both run the same
// test.
std::string scratchDir() {
  static ScratchCleanup cleanup;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would otherwise be read as nested
  // directories that mkdir does not create.
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string dir = kitRoot() + "/scratch." + name + "." + std::to_string(::getpid());
  std::system(("rm -rf '" + dir + "'").c_str());
  ::mkdir(dir.c_str(), 0755);
  cleanup.dirs.push_back(dir);
  return dir;
}

// Loudness scales only the voiced part; the noise is added unscaled, so even a loudness of 0
// leaves the floor.
std::vector<float> speech(int samples, uint32_t seed, float loudness) {
  std::vector<float> out(static_cast<size_t>(samples));
  testcommon::synthSpeech(samples, seed, [&](int i, double env, double v, double noise) {
    out[static_cast<size_t>(i)] = static_cast<float>(loudness * env * v * 0.5 + noise);
  });
  return out;
}

void writeF32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Opening at the end makes tellg return the file size. Trailing bytes that do not fill a whole
// float are dropped.
std::vector<float> readF32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path);
  const std::streamsize n = f.tellg();
  std::vector<float> v(static_cast<size_t>(n) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Calls scratchDir, so files the test stored there earlier are gone afterwards. The script writes
// 64 floats per frame, in two blocks: for 126 frames, 7938 deltas come first and then 126 wn
// values.
Reference a2xReference(const std::string& engine, const std::vector<float>& audio, const std::string& options) {
  const std::string dir = scratchDir();
  static int serial = 0;
  const std::string in = dir + "/ref_audio" + std::to_string(serial) + ".f32";
  const std::string out = dir + "/ref_out" + std::to_string(serial++) + ".f32";
  writeF32(in, audio);
  runKit("a2x_ref.py", "a2x " + engine + " " + in + " " + out + " " + options);
  std::vector<float> all = readF32(out);
  const size_t frames = all.size() / 64;
  Reference r;
  r.deltas.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(frames * 63));
  r.wn.assign(all.begin() + static_cast<std::ptrdiff_t>(frames * 63), all.end());
  return r;
}

// Callers return at once on true. The parent also gets true when the spawn or the child fails: the
// failure is recorded here and the body still does not run in the parent.
bool runInChild(const std::vector<EnvSetting>& env) {
  if (std::getenv(kChildFlag)) return false;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const EnvSetting& s : env) {
    if (s.second) {
      vars[s.first] = *s.second;
    } else {
      vars.erase(s.first);
    }
  }
  vars[kChildFlag] = "1";
  std::vector<std::string> envStrings;
  for (const auto& kv : vars) envStrings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // The pointers refer into envStrings, so that vector must be complete first; growing it later
  // could move the strings.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the child test process";
    return true;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal fails here too, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child test process failed (status " << status << ")";
  return true;
}

// Tests override entries by position (0 encoder, 1 trunk, 2 head, 5 CUDA), so the order must stay.
// The nullopt entries remove values inherited from the caller's shell.
std::vector<EnvSetting> legacyEnv() {
  return {{"W2V_ONNX", legacyW2v()}, {"ZU_A2X_W2V_WIN_ONNX", std::nullopt}, {"ZU_A2X_W2V_HEAD_ONNX", std::nullopt},
          {"ZU_A2X_W2V_RIGHT", std::nullopt}, {"ZU_A2X_SILENCE_PRIME", std::nullopt}, {"ZU_A2X_CUDA", std::nullopt}};
}

std::vector<EnvSetting> shortEnv() {
  return {{"W2V_ONNX", shortW2v()}, {"ZU_A2X_W2V_WIN_ONNX", std::nullopt}, {"ZU_A2X_W2V_HEAD_ONNX", std::nullopt},
          {"ZU_A2X_W2V_RIGHT", std::nullopt}, {"ZU_A2X_SILENCE_PRIME", std::nullopt}, {"ZU_A2X_CUDA", std::nullopt}};
}

// Stops at the first zero or negative count, so an error looks like an empty stream here. Each
// frame takes 63 floats in xs and xd and one in wn.
int pullInto(zu_a2x* a, Pulled& p, int max) {
  int total = 0;
  std::vector<int> idx(static_cast<size_t>(max));
  std::vector<float> xs(static_cast<size_t>(max) * 63), xd(static_cast<size_t>(max) * 63), wn(static_cast<size_t>(max));
  for (;;) {
    const int n = zu_a2x_pull_wn(a, idx.data(), xs.data(), xd.data(), wn.data(), max);
    if (n <= 0) break;
    p.idx.insert(p.idx.end(), idx.begin(), idx.begin() + n);
    p.xs.insert(p.xs.end(), xs.begin(), xs.begin() + n * 63);
    p.xd.insert(p.xd.end(), xd.begin(), xd.begin() + n * 63);
    p.wn.insert(p.wn.end(), wn.begin(), wn.begin() + n);
    total += n;
  }
  return total;
}

long residentBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void ResidentWatch::afterSecond(int s) {
  if (s == 10) at10s_ = residentBytes();
  if (s > 10) peak_ = std::max(peak_, residentBytes());
}

void ResidentWatch::expectFlat(const std::string& what) const {
  std::printf("%s: resident %.1f MiB after 10 s, peak %.1f MiB over 10 min\n", what.c_str(), at10s_ / 1048576.0,
              peak_ / 1048576.0);
  ::testing::Test::RecordProperty("resident_10s_bytes", std::to_string(at10s_));
  ::testing::Test::RecordProperty("resident_peak_10min_bytes", std::to_string(peak_));
  // With 200 MiB after ten seconds, the peak must stay below 220 MiB.
  EXPECT_LT(peak_, at10s_ + at10s_ / 10);
}

}  // namespace zu::test
