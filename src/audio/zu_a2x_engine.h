// The streaming audio-to-expression engine: speech samples in, one driven keypoint row per
// video frame out, released in whole blocks of 8 frames once their look-ahead has arrived.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/zu_a2x_frames.h"
#include "audio/zu_a2x_w2v.h"

namespace zu::a2x {

constexpr int kRow = 63;
constexpr int kEncChunkOffline = 24;
constexpr int kAvailStepLegacy = 64;  // frames one avail call may advance with the 8 s frontend
constexpr int kTrimFrames = 128;
constexpr int kAudioHistory = 32000;
constexpr int kAudioTrimMin = 81920;
constexpr int kPrimeCap = 200;

class A2xEngine {
 public:
  // Throws std::runtime_error with the creation message (without the "zu_a2x_create: " prefix
  // where the cause comes from elsewhere). allowShortWindow false keeps the 8 s frontend even
  // when the short-window pair is deployed (for measuring one against the other).
  A2xEngine(const std::string& bundle, int threads, bool allowShortWindow = true);

  void push(const float* samples, int n);
  void finish() { finished_ = true; }
  int avail();
  // wn may be null.
  int pull(int* idx, float* xs, float* xd, float* wn, int max);
  int total() const;
  int nt() const { return nt_; }
  bool hasWidth() const { return hasWidth_; }
  bool shortWindow() const { return shortWindow_; }
  void reset(int start, int dir, int loop);
  void setEager(int eager) { eager_ = eager; }
  // Offline: writes ceil(n / 640) delta rows (and wn values when wn is non-null); returns the count.
  int deltas(const float* samples, int n, float* out, float* wn, int max);

  // Counters, for callers that check consistency.
  int64_t samples() const { return dropped_ + static_cast<int64_t>(audio_.size()); }
  int decoded() const { return decoded_; }
  int pulled() const { return pulled_; }
  int featuresFilled() const { return featFilled_; }
  int64_t dropped() const { return dropped_; }
  // The failure text of the last extend that failed ("zu_a2x extend: " + cause), empty when none
  // failed since takeExtendError last read it.
  std::string takeExtendError() { return std::exchange(extendError_, std::string()); }

 private:
  int framesOf(int64_t samples) const { return static_cast<int>((samples + 639) / 640); }
  int readyFrames() const;
  int baseIndex(int frame) const;
  // Computes frames up to target; failures are recorded for takeExtendError and leave the
  // counters at their last consistent values.
  void extend(int target);
  void extendImpl(int target);
  void fillFeat(int upTo);     // legacy 8 s windows
  void fillFeatWin(int upTo);  // short-window blocks
  // Resamples the trunk output of the window starting at sample S to the 8 frames of block b.
  void interpolateTrunk(const uint16_t* trunk, int lt, int b, int64_t S);
  // Writes the count samples from stream sample `from` on (zeros where the stream has none)
  // to dst, normalised as one window.
  void loadWindow(int64_t from, int count, float* dst, const char* what);
  // Runs the encoder on features[lo, hi) (contiguous rows) and writes the embeddings (and wn)
  // of frames [s, e) to emb / wn.
  void encodeChunk(const float* feat, int lo, int hi, int s, int e, float* emb, float* wn);
  // Encodes frames [from, to) in chunks of `chunk` frames (on a fixed grid of that size when grid
  // is set), features available below featLimit.
  using FeatAt = std::function<const float*(int lo)>;
  using StoreEmb = std::function<void(int s, int e, const float* emb, const float* wn)>;
  void encodeRange(int from, int to, int chunk, bool grid, int featLimit, const FeatAt& featAt,
                   const StoreEmb& store);
  // One decoder step; writes the delta row and advances prev / state.
  void decodeStep(const float* emb, float* delta);
  // Sets the decoder feedback to where an utterance starts: the silence-primed state when one is
  // cached, else zeros.
  void startFeedback();
  void trim();
  void silencePrime(int n);
  SharedW2v8& w2v8();

  // configuration
  std::string dir_, w2vPath_;
  int h_ = 256, window_ = -1, left_ = -1, layers_ = 6, L_ = 0, W_ = 0;
  int nt_ = 0, right_ = 12, rightPlain_ = 12, threads_ = 1, posRows_ = 0;
  bool shortWindow_ = false, hasWidth_ = false;
  std::vector<float> pos_, mean_, std_, base_;

  // networks
  Ort::Env env_;
  std::unique_ptr<Ort::Session> enc_, dec_;
  std::string encOut0_, encOut1_;
  SharedW2v8* w2v_ = nullptr;
  ShortWindowPair* win_ = nullptr;

  // stream state
  std::vector<float> audio_;
  int64_t dropped_ = 0;
  bool finished_ = false;
  int pulled_ = 0, start_ = 0, step_ = 1;
  bool loop_ = true;
  int eager_ = -1;
  int windowStart_ = 0, featFilled_ = 0, encoded_ = 0, decoded_ = 0;
  // The last window read, from stream sample rawFrom_ on, raw: its samples up to rawEnd_ are
  // copied (zeros elsewhere) and rawSum_ is their left-to-right sum.
  std::vector<float> rawWindow_;
  int64_t rawFrom_ = std::numeric_limits<int64_t>::min(), rawEnd_ = 0;
  double rawSum_ = 0.0;
  FrameRows feat_{kFeatWidth}, emb_, wn_{1}, delta_{kRow};
  std::vector<float> prev_, state_, primedPrev_, primedState_;

  // scratch reused across calls (grows only)
  std::vector<float> window_buf_, encPos_, encMask_, encEmb_, encWn_, trunkX_, trunkPairF_;
  std::vector<float> w2vEmb_;          // one 8 s window's encoder output
  std::vector<uint16_t> trunk_;        // one short window's trunk output
  std::vector<uint16_t> trunkPairs_;  // per block frame: the 640 halves at step i0, then at i1
  double trunkT_[kBlock] = {};
  int encMaskN_ = -1;  // band size encMask_ holds
  std::vector<float> decCtx_, decM_, decH_;
  std::vector<Ort::Value> decIn_, decOut_;
  const float* decBound_[2] = {nullptr, nullptr};
  std::string extendError_;
};

}  // namespace zu::a2x
