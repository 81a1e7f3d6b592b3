// The real-time figures of a live run as a host sees them at its 25 fps clock: how many ticks
// found no frame while an utterance was speaking (late frames), the longest gap between two
// delivered frames (over the whole run, and between speech frames of one utterance), and the
// rate at which speech frames arrived.
#pragma once

namespace zu::tool {

class LivePace {
 public:
  // A pull at time tMs (ms of any steady clock) delivered a frame of this kind (0 idle, 1 speech,
  // 2 ramp) and seq (the speech frame's number in its utterance, -1 otherwise).
  void delivered(double tMs, int kind, int seq);
  // A clock tick at which no frame was there to pull.
  void missed();

  // Ticks without a frame between two speech frames of one utterance.
  int lateWhileSpeaking() const { return late_; }
  // Longest time between two consecutive deliveries, of any kind; 0 before the second one.
  double longestGapMs() const { return longestGap_; }
  // Longest time between consecutive speech frames of one utterance; 0 when there were none.
  double longestSpeechGapMs() const { return longestSpeechGap_; }
  // Speech frames a second between the first and the last speech frame of each utterance; 0
  // when no utterance delivered two speech frames.
  double speechFps() const { return speechMs_ > 0 ? 1000.0 * speechSteps_ / speechMs_ : 0.0; }

 private:
  bool any_ = false, speaking_ = false;
  double lastMs_ = 0, lastSpeechMs_ = 0;
  int lastSeq_ = -1;
  int pendingMisses_ = 0, late_ = 0;
  double longestGap_ = 0, longestSpeechGap_ = 0;
  double speechMs_ = 0;
  long speechSteps_ = 0;
};

}  // namespace zu::tool
