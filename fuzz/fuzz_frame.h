// One fixed keypoint frame for the teeth geometry targets: every row at the centre, the four lip
// rows 13..16 spread to a mouth of half-width 0.5 and half-height 0.25 (canvas units of -1..1).
#pragma once

#include <array>

namespace zu::fuzz {

inline std::array<float, 63> mouthFrame() {
  std::array<float, 63> kp{};
  const float lip[4][2] = {{-0.5f, 0.0f}, {0.5f, 0.0f}, {0.0f, -0.25f}, {0.0f, 0.25f}};
  for (int i = 0; i < 4; ++i) {
    kp[3 * (13 + i)] = lip[i][0];
    kp[3 * (13 + i) + 1] = lip[i][1];
  }
  return kp;
}

}  // namespace zu::fuzz
