// The engine's feature stage: legacy 8 s windows and short-window blocks, both live.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/zu_a2x_engine.h"
#include "compose/zu_simd.h"

namespace zu::a2x {

void A2xEngine::copyAudio(int64_t from, int count, float* dst, const char* what) const {
  const int64_t T = samples();
  const int64_t lo = std::max<int64_t>(from, 0);
  const int64_t hi = std::min<int64_t>(from + count, T);
  if (lo < hi && lo < dropped_) throw behindWindow(what);
  std::fill(dst, dst + count, 0.0f);
  if (lo < hi) std::memcpy(dst + (lo - from), audio_.data() + (lo - dropped_), static_cast<size_t>(hi - lo) * sizeof(float));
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
    copyAudio(static_cast<int64_t>(k) * kLongStep, kLongWindow, window_buf_.data(), "8 s window audio");
    normalizeWindow(window_buf_.data(), window_buf_.size());
    feat_.extendTo(std::max(limit, feat_.end()));
    w2v.run(window_buf_.data(), [&](const float* emb) {
      for (int j = (k == 0 ? 0 : 50); j < kLongFrames; ++j) {
        const int f = first + j;
        if (f >= limit) break;
        if (f < featFilled_) continue;  // the first window to reach a frame wins
        takeLongWindowFrame(emb, j, feat_.row(f, "feat frame"));
        featFilled_ = f + 1;
      }
    });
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
    const double t = p - i0;
    float* x = &trunkX_[static_cast<size_t>(k) * kTrunkChannels];
    for (int c = 0; c < kTrunkChannels; ++c) {
      uint16_t pair[2] = {trunk[static_cast<size_t>(c) * lt + i0], trunk[static_cast<size_t>(c) * lt + i1]};
      float v[2];
      zu::halfToFloat(pair, v, 2);
      x[c] = static_cast<float>((1.0 - t) * v[0] + t * v[1]);
    }
  }
}

void A2xEngine::fillFeatWin(int upTo) {
  ShortWindowPair& pair = *win_;
  window_buf_.resize(kShortWindow);
  trunkX_.resize(static_cast<size_t>(kBlock) * kTrunkChannels);
  while (featFilled_ < upTo) {
    const int b = windowStart_;
    const int64_t E = static_cast<int64_t>(b + kBlock + rightPlain_) * kHop;
    const int64_t S = E - kShortWindow;
    if (!finished_ && E > samples()) break;
    copyAudio(S, kShortWindow, window_buf_.data(), "w2v window audio");
    normalizeWindow(window_buf_.data(), window_buf_.size());
    pair.runTrunk(window_buf_.data(), [&](const uint16_t* trunk, int lt) { interpolateTrunk(trunk, lt, b, S); });
    feat_.extendTo(b + kBlock);
    pair.runHead(trunkX_.data(), [&](const float* emb) {
      for (int k = 0; k < kBlock; ++k)
        halfRoundFtz(emb + static_cast<size_t>(k) * kFeatWidth, feat_.row(b + k, "feat frame"), kFeatWidth);
    });
    windowStart_ = b + kBlock;
    featFilled_ = b + kBlock;
  }
}

}  // namespace zu::a2x
