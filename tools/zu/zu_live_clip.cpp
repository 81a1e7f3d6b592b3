#include "zu_live_clip.h"

#include <algorithm>

namespace zu::tool {

LiveClipAudio::LiveClipAudio(size_t totalSamples, int samplesPerFrame)
    : total_(totalSamples), perFrame_(samplesPerFrame), utteranceEnd_(totalSamples) {}

void LiveClipAudio::interruptAt(size_t pushed) {
  segmentStarts_.push_back(std::min(pushed, total_));
  // The utterance that was speaking ends at the interrupt.
  utteranceEnd_ = std::min(utteranceEnd_, std::min(pushed, total_));
}

LiveClipAudio::Span LiveClipAudio::frame(int kind, int seq) {
  if (kind != 1 || seq < 0) return {};
  if (seq == 0) {  // a new utterance: the latest segment's audio
    utteranceStart_ = segmentStarts_.back();
    utteranceEnd_ = total_;
  }
  const size_t first = utteranceStart_ + size_t(seq) * perFrame_;
  if (first >= utteranceEnd_) return {};
  return {first, int(std::min<size_t>(perFrame_, utteranceEnd_ - first))};
}

}  // namespace zu::tool
