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
  // Frames are worked through as the 8 s windows reach them: features, then centring, then
  // decoding, so only a few hundred feature rows are held whatever the clip's length.
  static constexpr int kDropBatch = 256;  // rows let go of at a time
  Ort::Value encodeWindow(const float* audio, int n, int f0);
  void appendFeatures(const float* emb, int f0, int frames);
  void centreNewRows();
  void decodeReadyFrames(int frames, float* out);
  float* rowOf(int t) { return rows_.data() + static_cast<size_t>(t - first_) * kChannels; }

  Ort::Env env_;
  Ort::SessionOptions options_;
  std::unique_ptr<Ort::Session> encoder_, decoder_;
  Ort::MemoryInfo memory_;
  std::vector<float> window_, cond_, prev_, state_, m_, hn_;
  // Feature rows of frames [first_, filled_); those below centred_ are centred in place.
  std::vector<float> rows_;
  int first_ = 0, filled_ = 0, centred_ = 0, decoded_ = 0;
  std::vector<float> sorted_;  // energies of the centred frames, ascending
  std::vector<double> sum_;    // running sum of the frames counted as speech
  int count_ = 0;
};

}  // namespace zu::fca
