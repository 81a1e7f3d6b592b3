// Whole-utterance deltas on the engine's networks, independent of the live stream.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "audio/zu_a2x_engine.h"

namespace zu::a2x {

int A2xEngine::deltas(const float* samples, int n, float* out, float* wn, int max) {
  if (n < 1) return 0;
  const int F = framesOf(n);
  if (max < F) return -2;
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(samples[i]))
      throw std::runtime_error("sample " + std::to_string(i) + " is not a finite number — refusing to compute deltas");

  // Features: 8 s windows every 4 s, the first window to reach a frame wins.
  SharedW2v8& w2v = w2v8();
  std::vector<float> feat(static_cast<size_t>(F) * kFeatWidth);
  std::vector<float> window(kLongWindow);
  int filled = 0;
  for (int k = 0; kLongStepFrames * k < F; ++k) {
    const int64_t from = static_cast<int64_t>(k) * kLongStep;
    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t count = std::min<int64_t>(kLongWindow, n - from);
    std::memcpy(window.data(), samples + from, static_cast<size_t>(count) * sizeof(float));
    normalizeWindow(window.data(), window.size());
    w2v.run(window.data(), w2vEmb_);
    for (int j = (k == 0 ? 0 : 50); j < kLongFrames; ++j) {
      const int f = kLongStepFrames * k + j;
      if (f >= F) break;
      if (f < filled) continue;
      takeLongWindowFrame(w2vEmb_.data(), j, &feat[static_cast<size_t>(f) * kFeatWidth]);
      filled = f + 1;
    }
  }

  std::vector<float> emb(static_cast<size_t>(F) * h_), wnAll(static_cast<size_t>(F), 0.0f);
  encodeRange(0, F, kEncChunkOffline, false, F,
              [&](int lo) -> const float* { return &feat[static_cast<size_t>(lo) * kFeatWidth]; },
              [&](int s, int e, const float* e0, const float* w) {
                std::memcpy(&emb[static_cast<size_t>(s) * h_], e0, static_cast<size_t>(e - s) * h_ * sizeof(float));
                if (w) std::memcpy(&wnAll[static_cast<size_t>(s)], w, static_cast<size_t>(e - s) * sizeof(float));
              });

  // The decoder runs on its own feedback, starting from the primed state; the live stream's
  // feedback is saved and restored around it.
  std::vector<float> livePrev = prev_, liveState = state_;
  startFeedback();
  try {
    for (int f = 0; f < F; ++f) decodeStep(&emb[static_cast<size_t>(f) * h_], out + static_cast<size_t>(f) * kRow);
  } catch (...) {
    prev_ = livePrev;
    state_ = liveState;
    throw;
  }
  prev_ = livePrev;
  state_ = liveState;
  if (wn) std::memcpy(wn, wnAll.data(), static_cast<size_t>(F) * sizeof(float));
  return F;
}

}  // namespace zu::a2x
