// Hybrid eagerness: small engine steps while little is buffered, large ones once enough is.
#pragma once

namespace zu::utt {

// n = frames in the motion ring + frames the engine still holds + frames in the output ring;
// level is the hysteresis state (0 small steps, 1 large steps), updated here. Returns 3 or 24.
inline int hybridEagerness(int& level, long long n) {
  constexpr int kSmall = 3, kLarge = 24, kFallback = 12;
  if (level == 0) {
    if (n < kLarge) return kSmall;
    level = 1;
    return kLarge;
  }
  if (n < kFallback) {
    level = 0;
    return kSmall;
  }
  return kLarge;
}

}  // namespace zu::utt
