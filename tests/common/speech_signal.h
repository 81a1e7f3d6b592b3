// A synthetic speech-like signal for tests: voiced syllables with a gliding pitch plus faint noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zu::testcommon {

// Calls put(i, envelope, voiced, noise) for each of `samples` samples at 16 kHz; the caller
// mixes them (e.g. gain * envelope * voiced * 0.5 + noise). The same seed gives the same signal.
template <class Put>
void synthSpeech(int samples, uint32_t seed, Put&& put) {
  uint32_t s = seed * 2654435761u + 12345u;
  const double syllable = 3.7 + (seed % 5) * 0.2;
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    const double env = std::pow(std::max(0.0, std::sin(2 * M_PI * syllable * t)), 2.0);
    const double f0 = 120.0 + 30.0 * std::sin(2 * M_PI * 0.5 * t);
    double v = 0.0;
    for (int k = 1; k <= 6; ++k) v += std::sin(2 * M_PI * f0 * k * t + k) / k;
    s = s * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.01;
    put(i, env, v, noise);
  }
}

}  // namespace zu::testcommon
