// Lip polygon of the bundle's lip template, deformed onto each frame's keypoints and rasterised
// with an outward soft edge; it cuts the elliptical pi mask down to the lips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zezezod/zu_zezezod_pi.h"

namespace zu::tessera {

class LipContour {
 public:
  static LipContour fromTemplateJson(const std::string& text, int canvas);
  LipContour(int canvas, float feather, const double* u_canon, int nv, const int* anchors, int n);
  void attachMap(const double* W, const double* b, int rows, int cols, const int* anchors, int n);

  int canvas() const { return canvas_; }
  float feather() const { return feather_; }
  int vertexCount() const { return nv_; }
  bool hasMap() const { return !W_.empty(); }

  // nv (x, y) pairs in canvas pixels.
  void polygon(const float* kp, double* vertices) const;
  Box box(const double* vertices) const;
  // Even-odd fill of the polygon (vertices rounded to pixels) into a box-sized map.
  void fillScanline(const double* vertices, const Box& box, uint8_t* inside) const;
  // Soft contour inside the box written at canvas positions of canvasOut.
  void contourF32(const double* vertices, const Box& box, float* canvasOut) const;
  void contourF32Canvas(const float* kp, float* out) const;
  void deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) const;
  bool shrinkU8InPlace(const float* kp, const Box& box, uint8_t* mask) const;
  bool deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double* c_canon, uint8_t* out, int* dy,
                           int* dx) const;

 private:
  int canvas_;
  float feather_;
  int nv_;
  std::vector<double> uCanon_;  // nv (x, y)
  std::vector<int> anchors_;
  std::vector<double> W_, b_;   // 2nv x cols, 2nv
  int cols_ = 0;
  mutable std::vector<uint8_t> inside_;
  mutable std::vector<float> dist_;
  mutable std::vector<float> contour_;  // canvas x canvas
  mutable std::vector<double> vertices_;
  // Per-call scratch, kept so that a warm call allocates nothing.
  mutable std::vector<double> anchorX_, anchorY_, anchorD_;  // anchors in canvas pixels, offsets
  mutable std::vector<double> vertexX_, vertexY_, crossings_;  // rounded vertices, scanline crossings
};

}  // namespace zu::tessera
