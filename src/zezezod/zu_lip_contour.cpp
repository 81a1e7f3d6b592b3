/*
 * Turns a lip template and a frame's keypoints into a soft mask over the lips. A template is
 * parsed and checked once; then, per frame, keypoints become a polygon, the polygon a clipped box,
 * and the box a filled region whose edge fades outward. The result either limits a pi mask while
 * it is produced or cuts down one already written. The const methods share mutable scratch
 * buffers, so one object must not be used by two threads at once.
 */
#include "zezezod/zu_lip_contour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_tessera_num.h"

namespace zu::tessera {

using json::JVal;

namespace {

constexpr const char* kTemplateName = "lip_template.v1.json";
constexpr int kKpRows = 21;

[[noreturn]] void refuse(const std::string& reason) { throw std::runtime_error(std::string(kTemplateName) + ": " + reason); }

std::string shownValue(const JVal& v) {
  if (v.isString()) return v.str;
  if (v.isNumber()) return std::to_string(v.num);
  if (v.isBool()) return v.b ? "true" : "false";
  if (v.isNull()) return "null";
  return v.isArray() ? "[...]" : "{...}";
}

}  // namespace

// Checks the template fields before constructing the contour, then attaches the optional lip_map.
// Every refusal throws, so a caller never receives a contour with only part of its map.
LipContour LipContour::fromTemplateJson(const std::string& text, int canvas) {
  JVal root;
  try {
    root = json::parse(text);
  } catch (const std::exception& e) {
    refuse(std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (!root.isObject()) refuse("is not a JSON object");
  const JVal* format = root.find("format");
  if (!format || !format->isString()) refuse("carries no string `format`");
  if (format->str != "lip-template-v1")
    refuse("declares format '" + format->str + "', not 'lip-template-v1' — this runtime cannot read it");
  // A template without an edge field is accepted; only a stated edge other than outward is
  // refused.
  if (const JVal* edge = root.find("edge"))
    if (!edge->isString() || edge->str != "outward")
      refuse("declares edge '" + shownValue(*edge) +
             "', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute");
  const JVal* cv = root.find("canvas");
  if (!cv || !cv->isNumber()) refuse("carries no numeric `canvas`");
  const int32_t tc = truncToI32(cv->num);
  if (tc != canvas)
    refuse("was baked on a " + std::to_string(tc) + " canvas but this bundle composes on " + std::to_string(canvas) +
           " — refusing to deform a polygon onto a canvas it does not name");
  const JVal* fe = root.find("feather_px");
  if (!fe || !fe->isNumber()) refuse("carries no numeric `feather_px`");
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(fe->num > 0.0)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", fe->num);
    refuse(std::string("declares feather_px ") + buf + ", which is not positive");
  }
  const JVal* uc = root.find("u_canon");
  if (!uc || !uc->isArray() || uc->arr.empty()) refuse("carries no non-empty `u_canon` array");
  std::vector<double> u;
  for (size_t k = 0; k < uc->arr.size(); ++k) {
    const JVal& row = uc->arr[k];
    if (!row.isArray() || row.arr.size() != 2 || !row.arr[0].isNumber() || !row.arr[1].isNumber())
      refuse("u_canon row " + std::to_string(k) + " is not a 2-vector — this is not an nv x 2 template");
    u.push_back(row.arr[0].num);
    u.push_back(row.arr[1].num);
  }
  const JVal* li = root.find("lip_idx");
  if (!li || !li->isArray() || li->arr.empty()) refuse("carries a `lip_idx` that is not a non-empty array");
  std::vector<int> anchors;
  for (const JVal& v : li->arr) {
    // A value that is not a number becomes -1 and so falls into the same range refusal as a bad
    // row.
    const int32_t r = v.isNumber() ? truncToI32(v.num) : -1;
    if (r < 0 || r >= kKpRows)
      refuse("lip_idx names keypoint row " + (v.isNumber() ? std::to_string(r) : shownValue(v)) +
             ", and a kd row is 0..20");
    anchors.push_back(r);
  }
  const int nv = static_cast<int>(u.size() / 2);
  LipContour lc(canvas, static_cast<float>(fe->num), u.data(), nv, anchors.data(), static_cast<int>(anchors.size()));

  if (const JVal* map = root.find("lip_map")) {
    if (!map->isObject()) refuse("lip_map is not a JSON object");
    const JVal* schema = map->find("schema");
    const std::string schemaText = schema ? shownValue(*schema) : std::string();
    if (!schema || !schema->isString() || schema->str != "lip-map-v1")
      refuse("lip_map declares schema '" + schemaText + "', not 'lip-map-v1' — this runtime cannot evaluate it");
    const JVal* kind = map->find("kind");
    if (!kind || !kind->isString() || kind->str != "anchor-linear") refuse("lip_map kind is not 'anchor-linear'");
    const JVal* mi = map->find("lip_idx");
    if (!mi || !mi->isArray() || mi->arr.empty() || mi->arr.size() > 8) refuse("lip_map lip_idx is not 1..8 kd rows");
    std::vector<int> mapAnchors;
    for (const JVal& v : mi->arr) {
      const int32_t r = v.isNumber() ? truncToI32(v.num) : -1;
      if (r < 0 || r >= kKpRows) refuse("lip_map lip_idx names a row outside 0..20");
      mapAnchors.push_back(r);
    }
    const JVal* W = map->find("W");
    const JVal* b = map->find("b");
    if (!W || !b) refuse("lip_map carries no W/b arrays");
    // Each vertex has one row for x and one for y, and each anchor has two columns for its x and y
    // offsets. A template of 40 vertices with 4 map anchors needs W of 80 x 8 and b of 80.
    const size_t rows = static_cast<size_t>(2 * nv);
    const size_t cols = 2 * mapAnchors.size();
    if (!W->isArray() || !b->isArray() || W->arr.size() != rows || b->arr.size() != rows) {
      const size_t count = W->isArray() && W->arr.size() != rows ? W->arr.size() : (b->isArray() ? b->arr.size() : 0);
      refuse("lip_map W/b have " + std::to_string(count) + " rows, not 2*nv=" + std::to_string(rows));
    }
    std::vector<double> w, bias;
    for (size_t i = 0; i < rows; ++i) {
      const JVal& row = W->arr[i];
      if (!row.isArray() || row.arr.size() != cols)
        refuse("lip_map W row " + std::to_string(i) + " is not " + std::to_string(cols) + " wide");
      for (const JVal& x : row.arr) {
        if (!x.isNumber() || !std::isfinite(x.num)) refuse("lip_map carries a non-finite coefficient");
        w.push_back(x.num);
      }
    }
    for (const JVal& x : b->arr) {
      if (!x.isNumber() || !std::isfinite(x.num)) refuse("lip_map carries a non-finite coefficient");
      bias.push_back(x.num);
    }
    if (const JVal* mc = map->find("canvas"))
      if (!mc->isNumber() || mc->num != static_cast<double>(canvas))
        refuse("lip_map was fitted on another canvas than this bundle composes on");
    lc.attachMap(w.data(), bias.data(), static_cast<int>(rows), static_cast<int>(cols), mapAnchors.data(),
                 static_cast<int>(mapAnchors.size()));
  }
  return lc;
}

LipContour::LipContour(int canvas, float feather, const double* u_canon, int nv, const int* anchors, int n)
    : canvas_(canvas), feather_(feather), nv_(nv), uCanon_(u_canon, u_canon + 2 * nv), anchors_(anchors, anchors + n) {
  if (canvas < 1 || nv < 1 || n < 1 || !(feather > 0.0f)) refuse("contour shape is not usable");
  for (int r : anchors_)
    if (r < 0 || r >= kKpRows) refuse("lip_idx names a row outside 0..20");
  // The canvas-sized buffer and the vertex buffer are allocated here because the per-frame methods
  // write into them without resizing.
  contour_.assign(static_cast<size_t>(canvas) * canvas, 0.0f);
  vertices_.resize(2 * static_cast<size_t>(nv));
}

// Switches polygon from scaling the template to evaluating the linear map. The arrays are copied,
// so the caller may release them afterwards.
void LipContour::attachMap(const double* W, const double* b, int rows, int cols, const int* anchors, int n) {
  if (rows != 2 * nv_ || cols != 2 * n || n < 1 || n > 8) refuse("lip_map shape does not match the template");
  for (int i = 0; i < n; ++i)
    if (anchors[i] < 0 || anchors[i] >= kKpRows) refuse("lip_map lip_idx names a row outside 0..20");
  W_.assign(W, W + static_cast<size_t>(rows) * cols);
  b_.assign(b, b + rows);
  cols_ = cols;
  // The map's anchors replace the template's, since the offsets fed to W must come from the rows
  // it was fitted on. This also moves the centre that polygon computes.
  anchors_.assign(anchors, anchors + n);
}

// Places the vertices around the mean of the anchor points, either by scaling the template or by
// the attached map. The kp array holds three floats per row, of which the first two are read, and
// v must have room for 2 * nv_ values.
void LipContour::polygon(const float* kp, double* v) const {
  const double half = canvas_ / 2.0;
  const size_t n = anchors_.size();
  anchorX_.resize(n);
  anchorY_.resize(n);
  double* ax = anchorX_.data();
  double* ay = anchorY_.data();
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    // Maps -1..1 to 0..canvas: on a 512 canvas, 0.5 becomes (0.5 + 1) * 256 = 384.
    ax[i] = (kp[3 * anchors_[i]] + 1.0) * half;
    ay[i] = (kp[3 * anchors_[i] + 1] + 1.0) * half;
    mx += ax[i];
    my += ay[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  if (W_.empty()) {
    // Each axis is scaled by the largest distance of an anchor from the centre, so the template
    // stretches with the lips in width and height separately.
    double sx = 0, sy = 0;
    for (size_t i = 0; i < n; ++i) {
      sx = std::max(sx, std::fabs(ax[i] - mx));
      sy = std::max(sy, std::fabs(ay[i] - my));
    }
    // Anchors that coincide on an axis would give a scale of zero; the floor keeps it positive.
    sx = std::max(sx, 1e-6);
    sy = std::max(sy, 1e-6);
    for (int i = 0; i < nv_; ++i) {
      v[2 * i] = mx + sx * uCanon_[2 * i];
      v[2 * i + 1] = my + sy * uCanon_[2 * i + 1];
    }
    return;
  }
  anchorD_.resize(2 * n);
  double* d = anchorD_.data();
  for (size_t i = 0; i < n; ++i) {
    d[2 * i] = ax[i] - mx;
    d[2 * i + 1] = ay[i] - my;
  }
  for (int j = 0; j < 2 * nv_; ++j) {
    double value = b_[j];
    for (int k = 0; k < cols_; ++k) value += W_[static_cast<size_t>(j) * cols_ + k] * d[k];
    // Vertex coordinates alternate, so even j is an x and takes mx, and odd j is a y and takes my.
    v[j] = (j % 2 ? my : mx) + value;
  }
}

// Gives the half-open pixel range that the polygon and its soft edge may touch, clipped to the
// canvas. Extremes that are not finite give a default Box.
Box LipContour::box(const double* v) const {
  double lx = v[0], hx = v[0], ly = v[1], hy = v[1];
  for (int i = 0; i < nv_; ++i) {
    lx = std::min(lx, v[2 * i]);
    hx = std::max(hx, v[2 * i]);
    ly = std::min(ly, v[2 * i + 1]);
    hy = std::max(hy, v[2 * i + 1]);
  }
  Box b;
  if (!std::isfinite(lx) || !std::isfinite(hx) || !std::isfinite(ly) || !std::isfinite(hy)) return b;
  // With feather 4 the margin is 6, so x from 100.3 to 200.2 gives x0 = 94 and x1 = 208.
  const double m = feather_ + 2.0;
  // Clamping happens while the value is still a double, because converting one beyond the range of
  // int is undefined.
  auto clampI = [&](double x) { return static_cast<int>(std::clamp(x, 0.0, static_cast<double>(canvas_))); };
  b.x0 = clampI(std::trunc(lx - m));
  b.y0 = clampI(std::trunc(ly - m));
  b.x1 = clampI(std::ceil(hx + m) + 1);
  b.y1 = clampI(std::ceil(hy + m) + 1);
  return b;
}

// For each row, finds where the edges cross it, sorts the crossings and fills between successive
// pairs. The output is bw * bh bytes addressed relative to the box, not to the canvas.
void LipContour::fillScanline(const double* v, const Box& box, uint8_t* inside) const {
  const int bw = box.x1 - box.x0, bh = box.y1 - box.y0;
  if (bw <= 0 || bh <= 0) return;
  std::fill(inside, inside + static_cast<size_t>(bw) * bh, 0);
  vertexX_.resize(nv_);
  vertexY_.resize(nv_);
  double* px = vertexX_.data();
  double* py = vertexY_.data();
  for (int i = 0; i < nv_; ++i) {
    px[i] = roundHalfEven(v[2 * i]);
    py[i] = roundHalfEven(v[2 * i + 1]);
  }
  std::vector<double>& xs = crossings_;
  xs.reserve(nv_);
  for (int y = box.y0; y < box.y1; ++y) {
    xs.clear();
    for (int i = 0; i < nv_; ++i) {
      const int j = (i + 1) % nv_;
      const double ya = py[i], yb = py[j];
      // A horizontal edge has no single crossing and would divide by zero below; its neighbours
      // bound the row instead.
      if (ya == yb) continue;
      const double lo = std::min(ya, yb), hi = std::max(ya, yb);
      // The lower end counts and the upper does not, so a vertex shared by two edges is not
      // counted twice. With edges spanning rows 2 to 5 and 5 to 9, row 5 crosses only the second,
      // which keeps the pairs matched.
      if (y < lo || y >= hi) continue;
      double x = px[i] + (y - ya) * (px[j] - px[i]) / (yb - ya);
      // Template coordinates can be anything: an edge so long that its run overflows is
      // interpolated in a form that cannot, and a crossing is held just outside the box, where
      // it fills the same columns, before it ever becomes an int.
      if (!std::isfinite(x)) {
        const double t = (y - ya) / (yb - ya);
        x = px[i] * (1.0 - t) + px[j] * t;
        if (std::isnan(x)) x = static_cast<double>(box.x0) - 1.0;  // a vertex that is not a number
      }
      xs.push_back(std::clamp(x, static_cast<double>(box.x0) - 1.0, static_cast<double>(box.x1)));
    }
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // Both end columns are included: crossings at 3.2 and 7.6 fill columns 4 to 7.
      const int xa = std::max(static_cast<int>(std::ceil(xs[k])), box.x0);
      const int xb = std::min(static_cast<int>(std::floor(xs[k + 1])), box.x1 - 1);
      for (int x = xa; x <= xb; ++x) inside[static_cast<size_t>(y - box.y0) * bw + (x - box.x0)] = 1;
    }
  }
}

// Approximates each pixel's distance to the filled region with two sweeps over the box, then turns
// it into a fade. Only pixels inside the box are written, so the rest of out keeps its earlier
// content.
void LipContour::contourF32(const double* v, const Box& box, float* out) const {
  const int bw = box.x1 - box.x0, bh = box.y1 - box.y0;
  if (bw <= 0 || bh <= 0) return;
  const size_t area = static_cast<size_t>(bw) * bh;
  inside_.resize(area);
  dist_.resize(area);
  fillScanline(v, box, inside_.data());
  // Filled pixels are the zero-distance sources. The large start value means that if nothing was
  // filled, the fade comes out as 0 everywhere in the box.
  for (size_t i = 0; i < area; ++i) dist_[i] = inside_[i] ? 0.0f : 1e10f;
  constexpr float kAxial = 0.955f, kDiagonal = 1.3693f;
  auto at = [&](int y, int x) -> float& { return dist_[static_cast<size_t>(y) * bw + x]; };
  // The first sweep runs down and to the right and takes distances from the left and upper
  // neighbours, which it has already updated.
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      if (inside_[static_cast<size_t>(y) * bw + x]) continue;
      float d = at(y, x);
      if (x > 0) d = std::min(d, at(y, x - 1) + kAxial);
      if (y > 0) {
        d = std::min(d, at(y - 1, x) + kAxial);
        if (x > 0) d = std::min(d, at(y - 1, x - 1) + kDiagonal);
        if (x + 1 < bw) d = std::min(d, at(y - 1, x + 1) + kDiagonal);
      }
      at(y, x) = d;
    }
  // The second sweep runs in reverse and brings in distances from the right and below. Both are
  // needed, as either alone reaches only one side of the region.
  for (int y = bh - 1; y >= 0; --y)
    for (int x = bw - 1; x >= 0; --x) {
      if (inside_[static_cast<size_t>(y) * bw + x]) continue;
      float d = at(y, x);
      if (x + 1 < bw) d = std::min(d, at(y, x + 1) + kAxial);
      if (y + 1 < bh) {
        d = std::min(d, at(y + 1, x) + kAxial);
        if (x + 1 < bw) d = std::min(d, at(y + 1, x + 1) + kDiagonal);
        if (x > 0) d = std::min(d, at(y + 1, x - 1) + kDiagonal);
      }
      at(y, x) = d;
    }
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      // Filled pixels give 1 and pixels at feather_ or farther give 0, with a smooth curve
      // between. With feather 4, two axial steps out the distance is 1.91, s is 0.5225 and the
      // result is about 0.534.
      const float s = std::clamp(1.0f - at(y, x) / feather_, 0.0f, 1.0f);
      out[static_cast<size_t>(y + box.y0) * canvas_ + (x + box.x0)] = s * s * (3.0f - 2.0f * s);
    }
}

void LipContour::contourF32Canvas(const float* kp, float* out) const {
  // Needed because contourF32 leaves pixels outside the box alone.
  std::fill(out, out + static_cast<size_t>(canvas_) * canvas_, 0.0f);
  polygon(kp, vertices_.data());
  contourF32(vertices_.data(), box(vertices_.data()), out);
}

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) const {
  polygon(kp, vertices_.data());
  const Box b = box(vertices_.data());
  // An empty box means there is no contour to apply, so the mask is written as zeros and the pi
  // step is skipped.
  if (b.empty()) {
    std::fill(out, out + static_cast<size_t>(canvas_) * canvas_, 0);
    return;
  }
  contourF32(vertices_.data(), b, contour_.data());
  // Outside b, contour_ may still hold values from an earlier frame, so the box is passed along
  // with it.
  pi.piU8ShrunkBy(kp, b, contour_.data(), out);
}

// Lowers the mask to the contour within the given region and reports whether a nonzero pixel
// remains there. Values are never raised, and pixels outside the region are neither changed nor
// counted.
bool LipContour::shrinkU8InPlace(const float* kp, const Box& region, uint8_t* mask) const {
  polygon(kp, vertices_.data());
  const Box cb = box(vertices_.data());
  if (!cb.empty()) contourF32(vertices_.data(), cb, contour_.data());
  bool any = false;
  for (int y = std::max(region.y0, 0); y < std::min(region.y1, canvas_); ++y)
    for (int x = std::max(region.x0, 0); x < std::min(region.x1, canvas_); ++x) {
      const size_t q = static_cast<size_t>(y) * canvas_ + x;
      // This test also keeps stale contour_ values from earlier calls from being read, since only
      // the box cb was refreshed.
      const bool inContour = !cb.empty() && x >= cb.x0 && x < cb.x1 && y >= cb.y0 && y < cb.y1;
      if (!inContour) {
        mask[q] = 0;
        continue;
      }
      const float k = contour_[q];
      // A contour value of 0.534 gives a limit of 136, so a mask value of 200 drops to 136 while
      // 90 stays.
      const uint8_t limit = k > 0.0f ? static_cast<uint8_t>(std::nearbyint(255.0f * std::min(k, 1.0f))) : 0;
      mask[q] = std::min(mask[q], limit);
      if (mask[q]) any = true;
    }
  return any;
}

bool LipContour::deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double* c_canon, uint8_t* out,
                                     int* dy, int* dx) const {
  // Must run first, because it writes the mask that the next step cuts down. The shift is set here
  // and is not adjusted after the cut.
  const bool centred = pi.piU8AndShift(kp, c_canon, out, dy, dx);
  // Runs even when centred is false, so the mask is cut to the lips whatever the return value.
  const bool any = shrinkU8InPlace(kp, pi.supportBox(kp), out);
  return centred && any;
}

}  // namespace zu::tessera
