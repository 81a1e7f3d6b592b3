/*
 * Updates running figures from the ordered stream of deliveries and missed ticks.
 */
#include "zu_live_pace.h"

#include <algorithm>

namespace zu::tool {

void LivePace::delivered(double tMs, int kind, int seq) {
  if (any_) longestGap_ = std::max(longestGap_, tMs - lastMs_);
  const bool continues = kind == 1 && speaking_ && seq == lastSeq_ + 1;
  if (continues) {
    const double gap = tMs - lastSpeechMs_;
    longestSpeechGap_ = std::max(longestSpeechGap_, gap);
    speechMs_ += gap;
    ++speechSteps_;
    // Misses count only once the next speech frame arrives: seq 5, two misses, then seq 6 adds 2,
    // while an idle frame instead drops them.
    late_ += pendingMisses_;
  }
  pendingMisses_ = 0;
  speaking_ = kind == 1;
  if (speaking_) {
    lastSpeechMs_ = tMs;
    lastSeq_ = seq;
  }
  lastMs_ = tMs;
  any_ = true;
}

void LivePace::missed() {
  if (speaking_) ++pendingMisses_;
}

}  // namespace zu::tool
