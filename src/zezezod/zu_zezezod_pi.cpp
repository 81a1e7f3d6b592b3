/*
 * Turns lip keypoints into a soft byte mask on a square canvas, and measures how far that mask's
 * centre lies from a bank's canonical centre. A factory reads the geometry from a manifest and
 * builds the coordinate grid that the pixel methods index, so an object has to come from there
 * before it is used. For each frame, the keypoints give two ellipses, one padded and one gated by
 * mouth height. Each pixel takes the larger of the two values, and the centroid is then taken over
 * the stronger pixels. The corpus factory runs the same path over source frames with several
 * candidate paddings and keeps the one whose centroid matches the bank.
 */
#include "zezezod/zu_zezezod_pi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_tessera_num.h"

namespace zu::tessera {

using json::JVal;

namespace {

constexpr int kKpRows = 21;

// Paddings and downward offset are in grid units, where the canvas spans -1 to 1. On a 513-pixel
// canvas one unit is 256 pixels, so a down of 0.074 moves the ellipse about 19 pixels.
struct CorpusGeometry {
  const char* name;
  float padX, padY, down;
};
constexpr CorpusGeometry kCorpus[3] = {{"v1", 0.05f, 0.08f, 0.015f}, {"v2", 0.10f, 0.08f, 0.074f},
                                       {"v3", 0.14f, 0.08f, 0.074f}};

double smoothstep01(double s) { return s * s * (3.0 - 2.0 * s); }

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The negated test also sends NaN to 0. Under the default rounding mode 0.5 gives 127.5 and then
// 128, so a half-strength pixel still passes the centroid's threshold of 128.
uint8_t unitDoubleToByte(double v) {
  if (!(v > 0.0)) return 0;
  return static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0) * 255.0));
}

}  // namespace

// Throws rather than falling back when a required entry is absent or has the wrong form. The grid
// is filled last, once every check has passed.
UnifiedPi UnifiedPi::fromManifestJson(const std::string& manifest, int canvas) {
  const JVal root = json::parse(manifest);
  const JVal* unified = root.find("unified");
  if (!unified || !unified->isObject())
    throw std::runtime_error(
        "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the "
        "pi geometry it was baked with; refusing to guess one");
  const JVal& pi = unified->req("pi");
  const JVal& mode = pi.req("mode");
  if (!mode.isString()) throw std::runtime_error("teeth-pi: unified.pi.mode is not a string");
  if (mode.str != "prop")
    throw std::runtime_error("teeth-pi: unified.pi.mode '" + mode.str +
                             "' is a compose-mask geometry this port cannot name — fail loud, never adapt (the "
                             "stamped-geometry rule)");
  UnifiedPi u;
  u.mode_ = mode.str;
  // An absent entry leaves the member's default in place; a string other than the one accepted is
  // an error, as is any other type.
  if (const JVal* cr = pi.find("corner_recovery")) {
    if (cr->isBool())
      u.cornerRecovery_ = cr->b;
    else if (cr->isString() && cr->str == "lip_landmark_half")
      u.cornerRecovery_ = true;
    else
      throw std::runtime_error(
          "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never "
          "be guessed");
  }
  const JVal& scale = pi.req("prop_gate_scale");
  if (!scale.isNumber()) throw std::runtime_error("teeth-pi: unified.pi.prop_gate_scale is not a number");
  u.propGateScale_ = static_cast<float>(scale.num);
  const JVal& lip = pi.req("lip_idx");
  if (!lip.isArray() || lip.arr.empty())
    throw std::runtime_error("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  for (const JVal& v : lip.arr) {
    if (!v.isNumber()) throw std::runtime_error("teeth-pi: unified.pi.lip_idx is not a non-empty array");
    const int32_t r = truncToI32(v.num);
    // Rows index a 21-row keypoint frame; any other row would read past it.
    if (r < 0 || r >= kKpRows)
      throw std::runtime_error("teeth-pi: unified.pi.lip_idx names keypoint row " + std::to_string(r) +
                               ", and a keypoint row is 0..20");
    u.lipIdx_.push_back(r);
  }
  const JVal& geom = pi.req("lip_geom_params");
  if (!geom.isArray() || geom.arr.size() != 3 || !geom.arr[0].isNumber() || !geom.arr[1].isNumber() ||
      !geom.arr[2].isNumber())
    throw std::runtime_error("teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  u.padX_ = static_cast<float>(geom.arr[0].num);
  u.padY_ = static_cast<float>(geom.arr[1].num);
  u.down_ = static_cast<float>(geom.arr[2].num);
  // The crop canvas is optional, but once present it must equal the render canvas exactly, since
  // pixel positions depend on it.
  if (const JVal* crop = unified->find("crop")) {
    const JVal* c = crop->find("canvas");
    if (c) {
      const bool same = c->isNumber() && c->num == static_cast<double>(canvas);
      if (!same) {
        std::string shown = c->isNumber() ? std::to_string(truncToI32(c->num)) : std::string("not a number");
        // A fractional value is printed in full; otherwise 512.5 could be reported as 512 and the
        // message would seem to contradict itself.
        if (c->isNumber() && c->num != std::floor(c->num)) shown = std::to_string(c->num);
        throw std::runtime_error("teeth-pi: engine renders at canvas " + std::to_string(canvas) +
                                 " but unified.crop.canvas is " + shown);
      }
    }
  }
  // Must come before the resize, where a negative int would convert to a huge size.
  if (canvas < 1) throw std::runtime_error("teeth-pi: canvas " + std::to_string(canvas) + " is not positive");
  u.canvas_ = canvas;
  u.gx_.resize(canvas);
  // Pixel centres map end to end: with canvas 5, columns 0 to 4 become -1, -0.5, 0, 0.5 and 1. A
  // single pixel is handled apart because the formula would divide zero by zero.
  for (int i = 0; i < canvas; ++i)
    u.gx_[i] = canvas == 1 ? -1.0f : 2.0f * static_cast<float>(i) / static_cast<float>(canvas - 1) - 1.0f;
  u.gy_ = u.gx_;
  return u;
}

// Affects the padded lip ellipse alone; the gate ellipse doesn't use these values.
void UnifiedPi::setLipGeometry(float padX, float padY, float down) {
  padX_ = padX;
  padY_ = padY;
  down_ = down;
}

// Keypoints are read with a stride of three floats, using the first two. The extent is the largest
// distance from the mean, not half the range: x values 0, 0 and 0.3 give mean 0.1 and extent 0.2.
// The divisions rely on the factory having refused an empty index list.
void UnifiedPi::lipExtent(const float* kp, double* mx, double* my, double* ex, double* ey) const {
  double sx = 0, sy = 0;
  for (int r : lipIdx_) {
    sx += kp[3 * r];
    sy += kp[3 * r + 1];
  }
  *mx = sx / static_cast<double>(lipIdx_.size());
  *my = sy / static_cast<double>(lipIdx_.size());
  *ex = 0;
  *ey = 0;
  for (int r : lipIdx_) {
    *ex = std::max(*ex, std::fabs(kp[3 * r] - *mx));
    *ey = std::max(*ey, std::fabs(kp[3 * r + 1] - *my));
  }
}

// The radii have a floor of 0.1, so a closed mouth still yields an ellipse and later divisions
// stay finite.
EllParams UnifiedPi::lipParams(const float* kp) const {
  double mx, my, ex, ey;
  lipExtent(kp, &mx, &my, &ex, &ey);
  EllParams e;
  e.cx = mx;
  e.cy = my + down_;
  e.rx = std::max(ex + padX_, 0.1);
  e.ry = std::max(ey + padY_, 0.1);
  if (cornerRecovery_) {
    double m = 0;
    for (int r : lipIdx_) {
      const double u = (kp[3 * r] - mx) / e.rx, v = (kp[3 * r + 1] - my - down_) / e.ry;
      m = std::max(m, std::sqrt(u * u + v * v));
    }
    // Growing the ellipse by this factor puts the farthest lip point at mask value 0.5. With m the
    // point's normalised radius and f the old softness, ellMask computes (scale - m) * f / 10 = 5
    // / 10, and smoothstep of 0.5 is 0.5. The lower bound of 1 keeps the ellipse from shrinking
    // when the points already lie well inside.
    const double scale = std::max(1.0, m + 5.0 / (std::sqrt(e.rx * e.ry) * 256.0));
    e.rx *= scale;
    e.ry *= scale;
  }
  // Computed after the scaling, because ellMask needs the softness of the final radii.
  e.f = std::sqrt(e.rx * e.ry) * 256.0;
  return e;
}

// Uses the bare lip extent, without padding or downward offset. The weight fades in with vertical
// extent: 0 up to 0.02, 1 from 0.03, and 0.5 at 0.025. The 0.004 floor keeps a flat mouth from
// giving a zero radius.
EllParams UnifiedPi::gateParams(const float* kp, double* gateWeight) const {
  double mx, my, ex, ey;
  lipExtent(kp, &mx, &my, &ex, &ey);
  EllParams e;
  e.cx = mx;
  e.cy = my;
  e.rx = std::max(ex, 0.004) * propGateScale_;
  e.ry = std::max(ey, 0.004) * propGateScale_;
  e.f = std::sqrt(e.rx * e.ry) * 256.0;
  *gateWeight = smoothstep01(std::clamp((ey - 0.02) / 0.01, 0.0, 1.0));
  return e;
}

// The ramp lies wholly inside the ellipse, reaching 0 at its edge. With f = 50, a normalised
// radius of 0.8 or less gives 1, and 0.9 gives t = 0.5 and a mask of 0.5.
double UnifiedPi::ellMask(const EllParams& e, int row, int col) const {
  const double u = (gx_[col] - e.cx) / e.rx, v = (gy_[row] - e.cy) / e.ry;
  const double t = (1.0 - std::sqrt(u * u + v * v)) * e.f / 10.0;
  // Written as a negation so that NaN also ends as 0.
  if (!(t >= 0.0)) return 0.0;
  return smoothstep01(std::min(t, 1.0));
}

// Inverts the grid mapping and returns half-open bounds with a spare pixel around them. With
// canvas 101, centre 0 and radius 0.5, the edges fall on 25 and 75, giving x0 = 24 and x1 = 77.
// Non-finite edges return a default Box, before any conversion to int.
Box UnifiedPi::ellBox(const EllParams& e) const {
  const double scale = (canvas_ - 1) / 2.0;
  auto px = [&](double v) { return (v + 1.0) * scale; };
  Box b;
  const double lx = px(e.cx - std::fabs(e.rx)), hx = px(e.cx + std::fabs(e.rx));
  const double ly = px(e.cy - std::fabs(e.ry)), hy = px(e.cy + std::fabs(e.ry));
  if (!std::isfinite(lx) || !std::isfinite(hx) || !std::isfinite(ly) || !std::isfinite(hy)) return b;
  auto clampI = [&](double v) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(canvas_))); };
  b.x0 = clampI(std::floor(lx) - 1);
  b.y0 = clampI(std::floor(ly) - 1);
  b.x1 = clampI(std::ceil(hx) + 2);
  b.y1 = clampI(std::ceil(hy) + 2);
  return b;
}

// An empty box is left out of the union, as its coordinates would otherwise stretch the result.
Box UnifiedPi::supportBox(const float* kp) const {
  double g;
  const Box a = ellBox(lipParams(kp)), b = ellBox(gateParams(kp, &g));
  if (a.empty()) return b;
  if (b.empty()) return a;
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Takes the maximum, not the sum, so overlapping ellipses can't exceed 1.
double UnifiedPi::piValue(const EllParams& lip, const EllParams& gate, double g, int row, int col) const {
  const double l = ellMask(lip, row, col);
  const double t = g > 0.0 ? g * ellMask(gate, row, col) : 0.0;
  return std::max(l, t);
}

void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  double g;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, &g);
  for (int r = 0; r < canvas_; ++r)
    for (int c = 0; c < canvas_; ++c)
      out[static_cast<size_t>(r) * canvas_ + c] = unitDoubleToByte(piValue(lip, gate, g, r, c));
}

// Gives the same bytes as piU8 for finite ellipses, because ellMask is 0 outside the ellipse and
// the box encloses both. The initial fill is what clears the rest of the canvas.
void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  std::fill(out, out + static_cast<size_t>(canvas_) * canvas_, 0);
  double g;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, &g);
  const Box b = supportBox(kp);
  for (int r = b.y0; r < b.y1; ++r)
    for (int c = b.x0; c < b.x1; ++c)
      out[static_cast<size_t>(r) * canvas_ + c] = unitDoubleToByte(piValue(lip, gate, g, r, c));
}

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double* cx, double* cy) const {
  return piU8Centroid(mask, Box{0, 0, canvas_, canvas_}, cx, cy);
}

// Pixels at 128 or above count equally, whatever their value. On false the outputs are left
// unwritten. The box must cover all such pixels for the result to match a whole-canvas scan.
bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const {
  double sx = 0, sy = 0;
  int64_t n = 0;
  for (int r = std::max(box.y0, 0); r < std::min(box.y1, canvas_); ++r)
    for (int c = std::max(box.x0, 0); c < std::min(box.x1, canvas_); ++c)
      if (mask[static_cast<size_t>(r) * canvas_ + c] >= 128) {
        sx += c;
        sy += r;
        ++n;
      }
  if (n == 0) return false;
  *cx = sx / static_cast<double>(n);
  *cy = sy / static_cast<double>(n);
  return true;
}

// The mask is written even when the result is false, but dy and dx are not. Note the order:
// c_canon is (x, y) while the shift is (dy, dx). A centroid of (260.2, 301.7) against (256, 300)
// gives dy = 2 and dx = 4.
bool UnifiedPi::piU8AndShift(const float* kp, const double* c_canon, uint8_t* out, int* dy, int* dx) const {
  piU8Boxed(kp, out);
  double cx, cy;
  if (!piU8Centroid(out, supportBox(kp), &cx, &cy)) return false;
  *dy = truncToI32(roundHalfEven(cy - c_canon[1]));
  *dx = truncToI32(roundHalfEven(cx - c_canon[0]));
  return true;
}

// Averages the per-frame centroids, so a wide-open mouth weighs no more than a small one. Frames
// with an empty mask are skipped, and the one buffer can be reused because piU8Boxed clears it.
void UnifiedPi::canonicalCentroid(const float* rows, int n, double* cx, double* cy) const {
  std::vector<uint8_t> mask(static_cast<size_t>(canvas_) * canvas_);
  double sx = 0, sy = 0;
  int frames = 0;
  for (int i = 0; i < n; ++i) {
    const float* kp = rows + static_cast<size_t>(i) * 3 * kKpRows;
    piU8Boxed(kp, mask.data());
    double x, y;
    if (piU8Centroid(mask.data(), supportBox(kp), &x, &y)) {
      sx += x;
      sy += y;
      ++frames;
    }
  }
  if (frames == 0)
    throw std::runtime_error(
        "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
        "identified by");
  *cx = sx / frames;
  *cy = sy / frames;
}

const char* UnifiedPi::corpusGeometryName(int index) { return kCorpus[index].name; }

// Accepts the nearest candidate if it is within 8 pixels and at least 3 closer than the runner-up.
// Distances 12, 1.5 and 5 return index 1; 12, 1.5 and 4 throw, as the gap is 2.5.
int UnifiedPi::chooseCorpusGeometry(const double* distances, const double* c_canon) {
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int a, int b) { return distances[a] < distances[b]; });
  std::string list;
  for (int i : order) list += std::string(" ") + kCorpus[i].name + "=" + fixed2(distances[i]) + "px";
  if (!(distances[order[0]] <= 8.0))
    throw std::runtime_error("teeth-pi: no corpus pi geometry matches this bank's c_canon (" + fixed2(c_canon[0]) +
                             "," + fixed2(c_canon[1]) + ") within " + fixed2(8.0) + "px —" + list +
                             " — the bank's pi frame is unknown and donors will NOT be placed against a frame "
                             "nobody can name");
  if (distances[order[1]] - distances[order[0]] < 3.0)
    throw std::runtime_error("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within " + fixed2(3.0) + "px) —" +
                             list + " — refusing to guess the bank frame");
  return order[0];
}

// Expects nt frames of 21 keypoint rows. The winning padding replaces the manifest's own, while
// lip rows, gate scale and corner recovery stay as the manifest states them. geometry may be null.
UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& manifest, int canvas, const float* xs_target, int nt,
                                            const double* c_canon, std::string* geometry) {
  if (!xs_target || nt < 1)
    throw std::runtime_error(
        "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing "
        "to fall back to the stamped geometry, which is the GRAPH's compose field");
  UnifiedPi base = fromManifestJson(manifest, canvas);
  double distances[3];
  for (int i = 0; i < 3; ++i) {
    UnifiedPi u = base;
    u.setLipGeometry(kCorpus[i].padX, kCorpus[i].padY, kCorpus[i].down);
    double cx, cy;
    u.canonicalCentroid(xs_target, nt, &cx, &cy);
    distances[i] = std::hypot(cx - c_canon[0], cy - c_canon[1]);
  }
  const CorpusGeometry& best = kCorpus[chooseCorpusGeometry(distances, c_canon)];
  base.setLipGeometry(best.padX, best.padY, best.down);
  if (geometry) *geometry = best.name;
  return base;
}

// The contour caps the mask: 0.25 over a pi value of 0.8 stores 64. It is indexed by full-canvas
// position, not relative to contourBox, and pixels outside the boxes' overlap stay 0.
void UnifiedPi::piU8ShrunkBy(const float* kp, const Box& contourBox, const float* contour, uint8_t* out) const {
  std::fill(out, out + static_cast<size_t>(canvas_) * canvas_, 0);
  double g;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, &g);
  const Box s = supportBox(kp);
  const int x0 = std::max(s.x0, contourBox.x0), x1 = std::min(s.x1, contourBox.x1);
  const int y0 = std::max(s.y0, contourBox.y0), y1 = std::min(s.y1, contourBox.y1);
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) {
      const size_t q = static_cast<size_t>(r) * canvas_ + c;
      const double k = contour[q];
      if (!(k > 0.0)) continue;
      out[q] = unitDoubleToByte(std::min(k, piValue(lip, gate, g, r, c)));
    }
}

}  // namespace zu::tessera
