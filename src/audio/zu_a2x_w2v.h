// Process-wide speech feature networks: the shared 8 s encoder, the short-window trunk/head
// pair and the zero-window embedding. Each is loaded once and shared by every engine.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zu::a2x {

constexpr int kHop = 640;                  // samples per video frame
constexpr int kBlock = 8;                  // frames per live release block
constexpr int kLayers = 12;
constexpr int kChannels = 768;
constexpr int kFeatWidth = kLayers * kChannels;  // 9 216 floats per frame
constexpr int kLongWindow = 128000;        // 8 s encoder window, in samples
constexpr int kLongStep = 64000;           // window stride, in samples
constexpr int kLongFrames = 200;           // frames per 8 s window
constexpr int kLongStepFrames = 100;
constexpr int kShortWindow = 32000;        // 2 s trunk window
constexpr int kTrunkChannels = 640;

// In place: x <- (x - mean) / sqrt(var + 1e-7), statistics in double over all n values.
void normalizeWindow(float* x, size_t n);
// The same from src to dst (which may be src), with the sum of the n values given (as
// sequentialSum computes it).
void normalizeWindowWithSum(const float* src, float* dst, size_t n, double sum);
// start + x[0] + x[1] + ... in double, added left to right (so a sum can be continued).
double sequentialSum(const float* x, size_t n, double start);

// Half precision round trip with flush to zero (no subnormals); overflow gives infinity.
float halfRoundFtz(float x);
void halfRoundFtz(const float* src, float* dst, size_t n);

// Frame j of an 8 s encoder output ([12][200][768]) as one layer-major feature row, half-rounded.
void takeLongWindowFrame(const float* emb, int j, float* row);

// The 8 s encoder: "input_values" [1, 128000] -> "audio_emb" [12][200][768].
class SharedW2v8 {
 public:
  SharedW2v8(const std::string& path, int threads);
  const std::string& path() const { return path_; }
  // window: 128 000 normalised samples. Fills emb with "audio_emb", 12 x 200 x 768 floats (layer,
  // frame, channel); the runtime writes into emb directly when the output's shape is declared.
  void run(float* window, std::vector<float>& emb);

 private:
  std::string path_;
  Ort::Env env_;
  std::unique_ptr<Ort::Session> session_;
  std::string outName_;
  std::vector<int64_t> outShape_;  // declared and fixed at 12 x 200 x 768 values, else empty
};

// Loads the shared encoder on the first call (the first path loaded wins); null on failure,
// with the cause in w2vLoadError().
SharedW2v8* getSharedW2v(const std::string& path, int threads);
std::string w2vLoadError();

// The short-window pair: trunk "input_values" [1, 32000] -> [1, 640, LT] half, head "x" [8, 640]
// -> "emb" [8, 9216].
class ShortWindowPair {
 public:
  ShortWindowPair(const std::string& trunk, const std::string& head, int threads);
  // LT when known (declared by the trunk or learnt from its first run), else 0.
  int lt() const { return lt_.load(); }
  // window: 32 000 normalised samples. Fills trunk with 640 x LT halves (channel-major) and
  // returns LT; the runtime writes into trunk directly when the output's shape is declared.
  int runTrunk(float* window, std::vector<uint16_t>& trunk);
  // x: 8 x 640 floats; writes 8 x 9216 floats to emb.
  void runHead(float* x, float* emb);

 private:
  Ort::Env env_;
  std::unique_ptr<Ort::Session> trunk_, head_;
  std::string trunkOut_;
  std::atomic<int> lt_{0};
  std::vector<int64_t> trunkShape_, headShape_;  // declared fixed shapes of the right size, else empty
};

// Discovers and loads the pair once per process; null when the legacy frontend must serve.
ShortWindowPair* getSharedW2vWin(int threads, const std::string& w2vPath);

// 200 frames x 9216 half-rounded features of 128 000 zero samples (frame-major), computed once.
const std::vector<float>& zeroWindowEmb(SharedW2v8& w2v);

}  // namespace zu::a2x
