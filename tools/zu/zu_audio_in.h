// Speech files in: any file FFmpeg can read, decoded and resampled to 16 kHz mono.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zu::tool {

constexpr int kSpeechRate = 16000;

enum class SampleKind { Float, S16 };

struct Speech {
  std::vector<float> f32;    // filled for SampleKind::Float, in [-1, 1]
  std::vector<int16_t> s16;  // filled for SampleKind::S16 (the only copy of the samples)
  size_t clipped = 0;        // samples beyond full scale, clipped to [-1, 1]
  float peak = 0;            // the largest magnitude among them
  int sourceRate = 0;
  int sourceChannels = 0;
  std::string sourceCodec;
  size_t samples() const { return f32.empty() ? s16.size() : f32.size(); }
  double seconds() const { return double(samples()) / kSpeechRate; }
};

// Decodes the first audio stream of path to 16 kHz mono (other rates and channel counts are
// resampled and mixed down), keeping the samples once in the form asked for. Throws
// std::runtime_error with one line naming path when the file is missing, empty, not a regular
// file (a FIFO or a device such as /dev/zero), not audio, damaged or truncated (fewer samples than
// its header declares), holds no samples, or holds a sample that is not a finite number. Samples
// beyond full scale are clipped, counted in clipped/peak, and reported with one warning line on
// standard error. A PCM file ending in a partial sample (one odd byte) is read without it.
Speech readSpeech(const std::string& path, SampleKind kind);

}  // namespace zu::tool
