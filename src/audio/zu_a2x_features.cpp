// The engine's feature stage: legacy 8 s windows and short-window blocks, both live.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/zu_a2x_engine.h"
#include "base/zu_simd.h"

namespace zu::a2x {

void A2xEngine::loadWindow(int64_t from, int count, float* dst, const char* what) {
  const int64_t end = from + count;
  const int64_t lo = std::min(std::max<int64_t>(from, 0), end);
  const int64_t hi = std::max(std::min(end, samples()), lo);
  if (lo < hi && lo < dropped_) throw behindWindow(what);
  if (lo == from && hi == end && rawFrom_ != from) {  // a new window wholly inside the stream: read in place
    const float* src = audio_.data() + (from - dropped_);
    normalizeWindowWithSum(src, dst, static_cast<size_t>(count), sequentialSum(src, static_cast<size_t>(count), 0.0));
    return;
  }
  // The raw window (the stream's samples, zeros where it has none) and the left-to-right sum of
  // its samples are kept, so an 8 s window that is run again with more audio copies and adds only
  // the new samples. The zeros leave such a sum as it is (it starts at +0 and so never becomes
  // -0), so the sum of the real samples is the window's sum.
  if (rawFrom_ != from || rawWindow_.size() != static_cast<size_t>(count) || rawEnd_ < lo || rawEnd_ > hi) {
    rawWindow_.resize(static_cast<size_t>(count));
    std::fill(rawWindow_.begin(), rawWindow_.begin() + (lo - from), 0.0f);
    std::fill(rawWindow_.begin() + (hi - from), rawWindow_.end(), 0.0f);
    rawFrom_ = from;
    rawEnd_ = lo;
    rawSum_ = 0.0;
  }
  if (hi > rawEnd_) {
    float* fresh = rawWindow_.data() + (rawEnd_ - from);
    const size_t n = static_cast<size_t>(hi - rawEnd_);
    std::memcpy(fresh, audio_.data() + (rawEnd_ - dropped_), n * sizeof(float));
    rawSum_ = sequentialSum(fresh, n, rawSum_);
    rawEnd_ = hi;
  }
  normalizeWindowWithSum(rawWindow_.data(), dst, static_cast<size_t>(count), rawSum_);
}

void A2xEngine::fillFeat(int upTo) {
  SharedW2v8& w2v = w2v8();
  const int F = framesOf(samples());
  const int wholeBlocks = F / kBlock * kBlock;
  window_buf_.resize(kLongWindow);
  while (featFilled_ < upTo) {
    const int k = windowStart_ / kLongStepFrames;
    const int first = kLongStepFrames * k;
    const int limit = std::min(first + kLongFrames, finished_ ? F : wholeBlocks - rightPlain_);
    if (limit <= featFilled_) break;  // wait for more audio
    loadWindow(static_cast<int64_t>(k) * kLongStep, kLongWindow, window_buf_.data(), "8 s window audio");
    feat_.extendUnfilledTo(std::max(limit, feat_.end()));  // the loop below writes every row from featFilled_ to limit
    w2v.run(window_buf_.data(), w2vEmb_);
    for (int j = (k == 0 ? 0 : 50); j < kLongFrames; ++j) {
      const int f = first + j;
      if (f >= limit) break;
      if (f < featFilled_) continue;  // the first window to reach a frame wins
      takeLongWindowFrame(w2vEmb_.data(), j, feat_.row(f, "feat frame"));
      featFilled_ = f + 1;
    }
    if (limit <= first + kLongFrames - 1) break;  // the window's end has not arrived yet
    windowStart_ += kLongStepFrames;
  }
}

void A2xEngine::interpolateTrunk(const uint16_t* trunk, int lt, int b, int64_t S) {
  for (int k = 0; k < kBlock; ++k) {
    // The frame's position on the legacy 8 s window grid, in trunk steps of 80 samples.
    const int f = b + k;
    int64_t base = 0;
    int i = f;
    if (f >= kLongFrames) {
      const int w = f / kLongStepFrames - 1;
      base = static_cast<int64_t>(kLongStepFrames) * w * kHop;
      i = f - kLongStepFrames * w;
    }
    const double p = static_cast<double>(base - S) / 80.0 + i * 8.030150753768844;
    const double fl = std::floor(p);
    if (fl < 0 || fl >= lt) throw std::runtime_error("w2v_win: trunk pos out of range");
    const int i0 = static_cast<int>(fl);
    const int i1 = std::min(i0 + 1, lt - 1);
    trunkT_[k] = p - i0;
    uint16_t* pair = &trunkPairs_[static_cast<size_t>(k) * 2 * kTrunkChannels];
    for (int c = 0; c < kTrunkChannels; ++c) {
      pair[c] = trunk[static_cast<size_t>(c) * lt + i0];
      pair[kTrunkChannels + c] = trunk[static_cast<size_t>(c) * lt + i1];
    }
  }
  // Each pair of trunk steps widened exactly, then mixed in double.
  zu::simd::f16ToF32(trunkPairs_.data(), trunkPairF_.data(), trunkPairs_.size());
  for (int k = 0; k < kBlock; ++k) {
    const double t = trunkT_[k];
    const float* v0 = &trunkPairF_[static_cast<size_t>(k) * 2 * kTrunkChannels];
    const float* v1 = v0 + kTrunkChannels;
    float* x = &trunkX_[static_cast<size_t>(k) * kTrunkChannels];
    for (int c = 0; c < kTrunkChannels; ++c) x[c] = static_cast<float>((1.0 - t) * v0[c] + t * v1[c]);
  }
}

void A2xEngine::fillFeatWin(int upTo) {
  ShortWindowPair& pair = *win_;
  window_buf_.resize(kShortWindow);
  trunkX_.resize(static_cast<size_t>(kBlock) * kTrunkChannels);
  trunkPairs_.resize(static_cast<size_t>(kBlock) * 2 * kTrunkChannels);
  trunkPairF_.resize(trunkPairs_.size());
  while (featFilled_ < upTo) {
    const int b = windowStart_;
    const int64_t E = static_cast<int64_t>(b + kBlock + rightPlain_) * kHop;
    const int64_t S = E - kShortWindow;
    if (!finished_ && E > samples()) break;
    loadWindow(S, kShortWindow, window_buf_.data(), "w2v window audio");
    const int lt = pair.runTrunk(window_buf_.data(), trunk_);
    interpolateTrunk(trunk_.data(), lt, b, S);
    feat_.extendUnfilledTo(b + kBlock);  // the head writes all 8 rows
    float* rows = feat_.row(b, "feat frame");  // the block's 8 rows follow one another
    pair.runHead(trunkX_.data(), rows);
    halfRoundFtz(rows, rows, static_cast<size_t>(kBlock) * kFeatWidth);
    windowStart_ = b + kBlock;
    featFilled_ = b + kBlock;
  }
}

}  // namespace zu::a2x
