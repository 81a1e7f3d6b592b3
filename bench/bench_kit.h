// Pieces the benchmarks that run the kit scripts on synthetic speech share: where the repository
// is, how to start a kit script, and the parts of the two speech-like test signals.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

namespace zu_bench {

// The repository root (this header lives in bench/).
inline std::string repoRoot() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}

// Prefix of a kit script command: "/usr/bin/python3 <repo>/tools/bundlekit/".
inline std::string kitPython() { return "/usr/bin/python3 " + repoRoot() + "/tools/bundlekit/"; }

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
