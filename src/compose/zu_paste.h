// Paste compositor: blends a rendered face crop back into its full driver frame through the
// frame's affine paste transform, with an unsharp pass on the crop and a feathered mask as alpha.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bundle/zu_manifest.h"  // zu::Unsharp (header only)

namespace zu {

class Paste {
 public:
  enum Mode { kLanczos4 = 0, kBicubic = 1, kBilinear = 2 };

  // mask: side x side alpha bytes (moved in). Reads ZU_PASTE_FAST and ZU_PASTE_KSIZE once.
  // Throws "paste: mask size", "paste: ksize must be odd", or the sigma refusal.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp);

  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // crop: three planes of side x side floats, each multiplied by scale; M: row-major 2x3 affine
  // from crop to frame coordinates; frame: width x height packed RGB, modified in place.
  // Not reentrant: one composite at a time per object.
  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int width, int height);

  // Device compositing into an RGBA surface: this build has no device path.
  bool compositeGpuRgba(const float* crop, float scale, const float* M, const uint8_t* frame, int width,
                        int height, void* stream, int pitch);

  int side() const { return side_; }
  int ksize() const { return ksize_; }
  int mode() const { return mode_; }

 private:
  void fillPlanes(const float* crop, float scale);
  void unsharpPlane(std::vector<float>& plane);
  void compositeTail(uint8_t* frame, int width, int x0, int x1, int y0, int y1, double b01, double b11,
                     double tx, double ty);
  void tailRows(size_t begin, size_t end);

  int side_;
  int ksize_;
  int padded_;
  float amount_;
  int mode_ = kLanczos4;
  std::vector<uint8_t> mask_;
  std::vector<float> gauss_;
  std::vector<float> lanczos_;
  std::vector<float> bilinear_;
  std::vector<float> bicubic_;
  std::vector<float> planes_[3];
  std::vector<float> padded_plane_;
  std::vector<float> blur_scratch_;
  std::vector<float> rgbx_;
  std::vector<int> colA_;
  std::vector<int> colB_;

  // State of the pass in flight, read by the pool bodies below (bound once, so a frame
  // hands no new callable to the pool).
  std::vector<float>* cur_plane_ = nullptr;
  uint8_t* cur_frame_ = nullptr;
  int cur_width_ = 0, cur_x0_ = 0, cur_x1_ = 0, cur_y0_ = 0;
  double cur_b01_ = 0, cur_b11_ = 0, cur_tx_ = 0, cur_ty_ = 0;
  std::function<void(size_t, size_t)> pad_body_, horizontal_body_, vertical_body_, interleave_body_,
      tail_body_;
};

}  // namespace zu
