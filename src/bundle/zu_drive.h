// The drive tables of a bundle: per drive frame, source and driven keypoints and source index.
#pragma once

#include <cstdint>
#include <vector>

#include "bundle/zu_manifest.h"

namespace zu {

constexpr int kKeypointFloats = 63;  // 21 rows of (x, y, z)

struct Drive {
  std::vector<float> xs;    // frames x 63
  std::vector<float> xd;    // frames x 63
  std::vector<int32_t> si;  // frames, each in [0, NT)
  int32_t n = 0;            // frames
};

Drive loadDrive(const Manifest& m);

}  // namespace zu
