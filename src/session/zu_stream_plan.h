// The keypoint plan of an offline clip: for every delivered frame, the driver frame it is pasted
// into, its target keypoints and its driven keypoints (target plus the scaled speech delta).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zu::stream {

constexpr int kKeypointFloats = 63;  // 21 keypoints x (x, y, z)
constexpr int kSamplesPerFrame = 640;  // 16 kHz audio, 25 frames per second

// Frames of a clip of n samples: ceil(n / 640), 0 when n < 1.
int framesOfSamples(int samples);

// The bundle's target keypoints "xs_target.bin": exactly nt rows of 63 little-endian floats.
// Throws "cannot read xs_target.bin (NT*63 f32)" when the member is missing, short or longer.
std::vector<float> readTargetKeypoints(const std::string& bundleDir, int nt);

struct KeypointPlan {
  std::vector<int> driverFrame;  // per delivered frame u
  std::vector<float> driven;     // per delivered frame u, 63 floats
  const float* targets = nullptr;  // nt rows of 63 floats, owned by the caller

  int frames() const { return static_cast<int>(driverFrame.size()); }
  const float* target(int u) const { return targets + size_t(driverFrame[size_t(u)]) * kKeypointFloats; }
  const float* drivenRow(int u) const { return driven.data() + size_t(u) * kKeypointFloats; }
};

// Plans frames skip..T-1 of T delta rows: the driver video plays forward from frame 0 (frame
// counting starts at the first computed frame, skipped ones included) and wraps after nt frames;
// driven = target + scale * delta, element by element. Empty when skip >= T.
// The delta rows (at least T x 63) are taken over and become the driven rows, so a long clip holds
// one array of rows, not two.
KeypointPlan planStreamFrames(std::vector<float> deltas, int T, const float* targets, int nt, unsigned skip,
                              float scale);

}  // namespace zu::stream
