/*
 * Works out, per delivered frame, which driver frame is used and what its driven keypoints are,
 * before any rendering starts. Audio length gives the frame count, the bundle gives the target
 * rows, and planStreamFrames combines both with the deltas. The plan keeps only a pointer to the
 * targets, so the caller's array must outlive it.
 */
#include "session/zu_stream_plan.h"

#include <stdexcept>
#include <utility>

#include "bundle/zu_members.h"

namespace zu::stream {

int framesOfSamples(int samples) {
  if (samples < 1) return 0;
  // Widened before adding 639, so a count near INT_MAX can't overflow; 641 samples give 1280 / 640
  // = 2 frames.
  return static_cast<int>((static_cast<long long>(samples) + kSamplesPerFrame - 1) / kSamplesPerFrame);
}

std::vector<float> readTargetKeypoints(const std::string& bundleDir, int nt) {
  if (nt < 1) throw std::runtime_error("cannot read xs_target.bin (NT*63 f32)");
  try {
    return readRawF32(resolveMember(bundleDir, "xs_target.bin"), size_t(nt) * kKeypointFloats);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot read xs_target.bin (NT*63 f32)");
  }
}

KeypointPlan planStreamFrames(std::vector<float> deltas, int T, const float* targets, int nt, unsigned skip,
                              float scale) {
  KeypointPlan plan;
  plan.targets = targets;
  if (T < 1 || skip >= static_cast<unsigned>(T)) return plan;
  if (deltas.size() < size_t(T) * kKeypointFloats) throw std::runtime_error("planStreamFrames: fewer delta rows than T");
  const int frames = T - static_cast<int>(skip);
  plan.driverFrame.resize(size_t(frames));
  // Driven row u is written over delta row t = u + skip, which is read first and never again.
  int si = 0;
  for (int t = 0; t < T; ++t) {
    if (t >= static_cast<int>(skip)) {
      const int u = t - static_cast<int>(skip);
      plan.driverFrame[size_t(u)] = si;
      const float* xs = targets + size_t(si) * kKeypointFloats;
      const float* d = deltas.data() + size_t(t) * kKeypointFloats;
      float* xd = deltas.data() + size_t(u) * kKeypointFloats;
      // Safe in place because u <= t: a write never reaches a delta row still to be read.
      for (int j = 0; j < kKeypointFloats; ++j) xd[j] = xs[j] + scale * d[j];
    }
    // Skipped rows advance si too: with nt = 3 and skip = 2 the first delivered frame uses driver
    // frame 2, the next 0.
    si = nt > 1 ? (si + 1) % nt : 0;
  }
  deltas.resize(size_t(frames) * kKeypointFloats);
  plan.driven = std::move(deltas);
  return plan;
}

}  // namespace zu::stream
