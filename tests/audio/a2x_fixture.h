// Shared helpers of the audio tests: test engine directories written by the bundle kit,
// deterministic speech-like audio, numpy references and fresh child processes for tests that
// need their own process-wide speech frontend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu/zu_a2x.h"

namespace zu::test {

// Runs /usr/bin/python3 tools/bundlekit/<script> args; fails the calling test when it fails.
void runKit(const std::string& script, const std::string& args);

// A kit directory under the test binary directory, generated once by `a2x_kit.py <cmd> DIR args`
// and shared by every process (written to a temporary name and renamed into place).
std::string kitDir(const std::string& name, const std::string& cmdAndArgs);

// The 8 s encoder path of the legacy kit (no short-window pair beside it) and of the short kit.
std::string legacyW2v();
std::string shortW2v();
// The default engine directory (h 16, window 6, left 8, layers 2: W = 12, L = 16; 40 position
// rows; 50 base rows; wn output).
std::string defaultEngine();

// A fresh empty directory for this test.
std::string scratchDir();

// Speech-like audio: voiced syllables at about 4 per second over a quiet floor.
std::vector<float> speech(int samples, uint32_t seed, float loudness = 0.3f);

void writeF32(const std::string& path, const std::vector<float>& v);
std::vector<float> readF32(const std::string& path);

// numpy reference of the offline deltas: rows F x 63 then F wn values.
struct Reference {
  std::vector<float> deltas;
  std::vector<float> wn;
};
Reference a2xReference(const std::string& engine, const std::vector<float>& audio, const std::string& options);

using EnvSetting = std::pair<std::string, std::optional<std::string>>;  // nullopt: unset
// In the parent: runs the current test in a child process with env applied and returns true
// once the child has passed. In the child: returns false, so the body runs there.
bool runInChild(const std::vector<EnvSetting>& env);
// The environment of the two frontends.
std::vector<EnvSetting> legacyEnv();
std::vector<EnvSetting> shortEnv();

// Everything a stream hands out.
struct Pulled {
  std::vector<int> idx;
  std::vector<float> xs, xd, wn;
  int frames() const { return static_cast<int>(idx.size()); }
};
// Pulls whatever is available now (in pieces of at most max) and appends it.
int pullInto(zu_a2x* a, Pulled& p, int max = 64);

// Current resident set size in bytes.
long residentBytes();

// The resident size over a ten-minute stream, sampled after each streamed second: the size after
// the first ten seconds and the peak after them.
class ResidentWatch {
 public:
  void afterSecond(int s);
  // Prints both under `what`, records them as test properties, and expects the peak within 10% of
  // the size after ten seconds.
  void expectFlat(const std::string& what) const;

 private:
  long at10s_ = 0, peak_ = 0;
};

}  // namespace zu::test
