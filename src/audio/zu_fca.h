// FCA deltas: a whole utterance of speech to one row of keypoint deltas per video frame, with
// five frames of look-ahead, through an 8 s speech encoder and a small recurrent decoder.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <vector>

namespace zu::fca {

constexpr int kHop = 640;
constexpr int kWindow = 128000;
constexpr int kWindowStep = 64000;
constexpr int kWindowFrames = 200;
constexpr int kChannels = 768;
constexpr int kFirstLayer = 4, kLastLayer = 9;  // layers averaged into a frame's feature
constexpr int kCondRows = 7;                      // frames t-1 .. t+5
constexpr int kCond = kCondRows * kChannels;
constexpr int kState = 384;
constexpr int kRow = 63;

// Video frames covering n samples, ceil(n / 640), without the sum n + 639 overflowing near the
// int limit.
constexpr int framesOf(int samples) { return samples / kHop + (samples % kHop != 0 ? 1 : 0); }

class FcaEngine {
 public:
  FcaEngine(const std::string& encoder, const std::string& decoder, int threads);
  // Writes T = ceil(n / 640) rows of 63 deltas; the caller has checked n >= 1 and the room.
  void deltas(const float* audio, int n, float* out);

 private:
  // Averaged layer features of every frame, from 8 s windows every 4 s.
  void features(const float* audio, int n, int frames);
  // Removes the running mean of the frames loud enough to count as speech.
  void centre(int frames);

  Ort::Env env_;
  Ort::SessionOptions options_;
  std::unique_ptr<Ort::Session> encoder_, decoder_;
  Ort::MemoryInfo memory_;
  std::vector<float> window_, feat_, centred_, cond_, prev_, state_, m_, hn_;
};

}  // namespace zu::fca
