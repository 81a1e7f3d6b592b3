// The delivery mask ("pi") of the teeth pass on the compose canvas, computed from a frame's
// keypoints with the compose-mask geometry the bundle declares, and the frame's shift against
// the bank's canonical mouth position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zu::tessera {

struct EllParams {
  double cx = 0, cy = 0, rx = 1, ry = 1, f = 256;
};

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

class UnifiedPi {
 public:
  static UnifiedPi fromManifestJson(const std::string& manifest, int canvas);
  // Identifies which corpus lip geometry the bank was built against from the bundle's own
  // driver keypoints; geometry receives its name ("v1", "v2" or "v3").
  static UnifiedPi corpusFromManifestJson(const std::string& manifest, int canvas, const float* xs_target, int nt,
                                          const double* c_canon, std::string* geometry);

  // Index (0 = v1, 1 = v2, 2 = v3) of the corpus geometry whose canonical centroid lies at
  // distances[i] pixels from c_canon; throws when none is within 8 px or the best two are
  // within 3 px of each other.
  static int chooseCorpusGeometry(const double* distances, const double* c_canon);
  static const char* corpusGeometryName(int index);

  int canvas() const { return canvas_; }
  const std::string& mode() const { return mode_; }
  bool cornerRecovery() const { return cornerRecovery_; }
  float propGateScale() const { return propGateScale_; }
  const std::vector<int>& lipIdx() const { return lipIdx_; }
  void setLipGeometry(float padX, float padY, float down);

  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  Box supportBox(const float* kp) const;
  bool piU8Centroid(const uint8_t* mask, double* cx, double* cy) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const;
  // Boxed mask into out and, when its centroid exists, the shift (dy, dx) against c_canon;
  // returns whether the centroid existed (dy, dx are left unchanged otherwise).
  bool piU8AndShift(const float* kp, const double* c_canon, uint8_t* out, int* dy, int* dx) const;
  void canonicalCentroid(const float* rows, int n, double* cx, double* cy) const;

  // Pieces shared with the lip contour.
  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, double* gateWeight) const;
  double ellMask(const EllParams& e, int row, int col) const;
  Box ellBox(const EllParams& e) const;
  double piValue(const EllParams& lip, const EllParams& gate, double g, int row, int col) const;
  // out cleared; inside (pi support box ∩ contourBox), pixels with contour > 0 take
  // round(255 * min(contour, pi)). contour is a canvas-sized float map.
  void piU8ShrunkBy(const float* kp, const Box& contourBox, const float* contour, uint8_t* out) const;

 private:
  void lipExtent(const float* kp, double* mx, double* my, double* ex, double* ey) const;

  int canvas_ = 0;
  std::string mode_;
  bool cornerRecovery_ = false;
  float propGateScale_ = 1.0f;
  std::vector<int> lipIdx_;
  float padX_ = 0, padY_ = 0, down_ = 0;
  std::vector<float> gx_, gy_;
};

}  // namespace zu::tessera
