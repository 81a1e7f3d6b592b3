// Pieces the benchmarks that run the kit scripts on synthetic speech share: where the repository
// is, how to start a kit script, and the parts of the two speech-like test signals.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zu_bench {

// The repository root, as the build was configured.
inline std::string repoRoot() { return ZU_BENCH_SOURCE_DIR; }

// Prefix of a kit script command: "/usr/bin/python3 <repo>/tools/bundlekit/".
inline std::string kitPython() { return "/usr/bin/python3 " + repoRoot() + "/tools/bundlekit/"; }

// A kit bundle written by bundlekit.py with these arguments, kept under the build tree's
// bench-data directory and written only when it is not there yet (a half-written one is never
// taken: the kit writes into a staging directory that is renamed when complete). Exits with one
// line when the kit script fails.
inline std::string kitBundle(const std::string& args) {
  const std::string root = ZU_BENCH_DATA_DIR;
  std::string key;
  for (char c : args) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string dir = root + "/kit" + key;
  if (std::ifstream(dir + "/manifest.json").good()) return dir;
  const std::string staging = dir + ".writing." + std::to_string(::getpid());
  std::fprintf(stderr, "bench: writing the kit bundle %s ...\n", dir.c_str());
  const std::string cmd = "mkdir -p '" + root + "' && rm -rf '" + staging + "' && " + kitPython() + "bundlekit.py '" +
                          staging + "' " + args + " > /dev/null && rm -rf '" + dir + "' && mv '" + staging + "' '" +
                          dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench: the bundle kit failed (%s)\n", args.c_str());
    std::exit(1);
  }
  return dir;
}

// A 4 Hz syllable envelope in [0, 1] over a 140 Hz + 910 Hz two-tone carrier.
inline double syllableEnvelope(double t) { return 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t); }
inline double twoToneCarrier(double t) { return std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 910 * t); }

// Voiced speech: a squared-sine envelope at 3.9 syllables a second over five harmonics of 125 Hz.
inline double voicedEnvelope(double t) { return std::pow(std::max(0.0, std::sin(2 * M_PI * 3.9 * t)), 2.0); }
inline double voicedHarmonics(double t) {
  double v = 0;
  for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * 125.0 * k * t + k) / k;
  return v;
}

}  // namespace zu_bench
