// Adapter between the renderer's float crops and the teeth pass: builds each frame's canvas
// image, delivery mask and shift from the driven keypoints, and writes borrowed windows back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zezezod/zu_lip_contour.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_pi.h"

namespace zu::tessera {

class StreamBorrow {
 public:
  // lipTemplateJson: the bundle's lip template text, empty when it has none.
  StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& pi,
               const std::string& lipTemplateJson);

  // planes: three float planes (R, G, B) of side x side; kp: the frame's 63 driven keypoints.
  bool push(const float* planes, const float* kp, FrameResult* out);
  bool pushRgba(const uint8_t* rgba, const float* kp, FrameResult* out);
  bool pushSynth(const float* kp, FrameResult* out);
  bool flush(FrameResult* out) { return pass_.flush(out); }

  static void writeWindowDelta(float* planes, int side, const FrameResult& r, const GeometryStamp& g);
  static void writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& g);

  const char* backend() const { return "cpu"; }
  int hostSplit(double* share) const;

  int side() const { return side_; }
  bool hasLipContour() const { return static_cast<bool>(lip_); }
  const TeethPass& pass() const { return pass_; }
  const std::vector<uint8_t>& lastMask() const { return mask_; }
  const std::vector<uint8_t>& lastRgb() const { return rgb_; }

 private:
  TeethPass pass_;
  UnifiedPi pi_;
  int side_ = 0;
  double cCanon_[2] = {0.0, 0.0};
  std::unique_ptr<LipContour> lip_;
  std::vector<uint8_t> rgb_, mask_;
  int32_t nextFrame_ = 0;
};

}  // namespace zu::tessera
