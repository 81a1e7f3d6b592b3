/*
 * Turns rendered square crops into input for the teeth pass and blends the windows it returns back
 * into a crop. Both image entries fill the same byte canvas and then go through one common step,
 * which builds the delivery mask and shift from the keypoints and hands the frame on under a
 * running number. The mask comes from the lip contour or the ellipse, a choice made once at
 * construction. Writing back is separate and static: the caller passes the result and the stamp,
 * and the window must fit both.
 */
#include "base/zu_log.h"
#include "zezezod/zu_zezezod_stream.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "base/zu_pool.h"
#include "zezezod/zu_tessera_num.h"

namespace zu::tessera {

namespace {

// Checks a result's window against the stamp and the crop before any byte is written.
void checkWindow(int side, const FrameResult& r, const GeometryStamp& g) {
  // Negative sizes are raised to 0 before the product, since converted to size_t they would become
  // huge. A 64 x 32 window needs 64 * 32 * 3 = 6144 bytes.
  const size_t want = static_cast<size_t>(std::max(g.window_w, 0)) * std::max(g.window_h, 0) * 3;
  if (r.window.size() != want)
    throw std::runtime_error("teeth stream: window " + std::to_string(r.window.size()) +
                             " bytes does not match the stamp window " + std::to_string(g.window_h) + "x" +
                             std::to_string(g.window_w) + " — refusing to write back");
  // The sums are made in 64 bits so that a large origin plus size cannot overflow int and slip
  // past the comparison.
  if (g.window_x0 < 0 || g.window_y0 < 0 || static_cast<int64_t>(g.window_x0) + g.window_w > side ||
      static_cast<int64_t>(g.window_y0) + g.window_h > side)
    throw std::runtime_error("teeth stream: stamp window escapes the " + std::to_string(side) + "x" +
                             std::to_string(side) + " crop — refusing to write back");
}

// The borrowed byte b replaces p's 8-bit level while p keeps its sub-8-bit residue.
float deltaValue(float p, uint8_t b) {
  // For p = 0.503 the level is 128, q is 0.50196 and the residue 0.00104; borrowing b = 200 gives
  // 0.78431 + 0.00104 = 0.78535. If b equals p's own level, p comes back unchanged apart from
  // float rounding.
  const float q = static_cast<float>(unitToByte(p)) / 255.0f;
  return std::clamp(static_cast<float>(b) / 255.0f - q + p, 0.0f, 1.0f);
}

}  // namespace

StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& pi,
                           const std::string& lipTemplateJson)
    : pass_(bank, head, cfg), pi_(pi) {
  const GeometryStamp& s = bank.stamp;
  // One side length serves as both width and height in the rest of the class, so a non-square
  // canvas is refused here.
  if (s.canvas_w != s.canvas_h)
    throw std::runtime_error("teeth stream: non-square compose canvas " + std::to_string(s.canvas_w) + "x" +
                             std::to_string(s.canvas_h) + " — zu_core renders a square crop");
  if (pi_.canvas() != s.canvas_w)
    throw std::runtime_error("teeth stream: manifest pi canvas " + std::to_string(pi_.canvas()) +
                             " != bank compose canvas " + std::to_string(s.canvas_w) +
                             " — refusing to compose a mouth on a canvas the stamp does not name");
  side_ = s.canvas_w;
  cCanon_[0] = bank.c_canon[0];
  cCanon_[1] = bank.c_canon[1];
  // From here on, whether lip_ is set decides which mask pushSynth builds.
  if (!lipTemplateJson.empty()) {
    lip_ = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplateJson, side_));
    zu::log::info(
                 "[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in "
                 "this session\n",
                 lip_->vertexCount(), static_cast<double>(lip_->feather()));
  } else {
    zu::log::warn(
                 "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no %s, so it serves the over-covering "
                 "elliptical mask the contour replaces. BACKFILL IT: models/velmora-2/tools/bake_lip_templates.py\n",
                 "lip_template.v1.json");
  }
  rgb_.assign(static_cast<size_t>(side_) * side_ * 3, 0);
  mask_.assign(static_cast<size_t>(side_) * side_, 0);
}

bool StreamBorrow::push(const float* planes, const float* kp, FrameResult* out) {
  const size_t n = static_cast<size_t>(side_) * side_;
  uint8_t* rgb = rgb_.data();
  for (int c = 0; c < 3; ++c) {
    const float* plane = planes + c * n;
    // Bodies reach the pool through std::ref, so the pool's std::function holds a reference and
    // allocates nothing per frame whatever the body captures.
    const auto planeToBytes = [&](size_t begin, size_t end) {
      // Channel c writes just the bytes at i * 3 + c and the ranges do not overlap, so the tasks
      // need no lock.
      for (size_t i = begin; i < end; ++i) rgb[i * 3 + c] = unitToByte(plane[i]);
    };
    zu::pool::parallelRange(n, 4096, std::ref(planeToBytes));
  }
  return pushSynth(kp, out);
}

// Takes the bytes as they are and drops alpha; no unit conversion is involved, unlike push.
bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* kp, FrameResult* out) {
  const size_t n = static_cast<size_t>(side_) * side_;
  for (size_t i = 0; i < n; ++i) {
    rgb_[i * 3] = rgba[i * 4];
    rgb_[i * 3 + 1] = rgba[i * 4 + 1];
    rgb_[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return pushSynth(kp, out);
}

// Works on whatever rgb_ holds, so the frame's image must be stored there before the call. The
// return value tells whether the pass put a result into out.
bool StreamBorrow::pushSynth(const float* kp, FrameResult* out) {
  int shift[2] = {0, 0};
  // Without a mask centroid there is no measured shift, and the pass receives a null pointer
  // rather than a shift of zero.
  const bool valid = lip_ ? lip_->deliveredU8AndShift(kp, pi_, cCanon_, mask_.data(), &shift[0], &shift[1])
                          : pi_.piU8AndShift(kp, cCanon_, mask_.data(), &shift[0], &shift[1]);
  const bool emitted = pass_.push(nextFrame_, rgb_.data(), mask_.data(), valid ? shift : nullptr, out);
  // Advances whether or not a result was emitted, so frames are numbered 0, 1, 2 in push order.
  ++nextFrame_;
  return emitted;
}

void StreamBorrow::writeWindowDelta(float* planes, int side, const FrameResult& r, const GeometryStamp& g) {
  if (r.skipped) return;
  checkWindow(side, r, g);
  const size_t n = static_cast<size_t>(side) * side;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < g.window_h; ++y) {
      float* row = planes + c * n + static_cast<size_t>(g.window_y0 + y) * side + g.window_x0;
      const uint8_t* win = r.window.data() + static_cast<size_t>(y) * g.window_w * 3 + c;
      for (int x = 0; x < g.window_w; ++x) row[x] = deltaValue(row[x], win[x * 3]);
    }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& g) {
  const size_t n = static_cast<size_t>(side) * side;
  // Done before the skip test, so a skipped frame also ends up opaque.
  for (size_t i = 0; i < n; ++i) rgba[i * 4 + 3] = 255;
  if (r.skipped) return;
  checkWindow(side, r, g);
  for (int y = 0; y < g.window_h; ++y)
    for (int x = 0; x < g.window_w; ++x) {
      uint8_t* px = rgba + (static_cast<size_t>(g.window_y0 + y) * side + g.window_x0 + x) * 4;
      const uint8_t* win = r.window.data() + (static_cast<size_t>(y) * g.window_w + x) * 3;
      for (int c = 0; c < 3; ++c) px[c] = unitToByte(deltaValue(static_cast<float>(px[c]) / 255.0f, win[c]));
    }
}

// Reports no split, in line with the "cpu" backend; share may be null.
int StreamBorrow::hostSplit(double* share) const {
  if (share) *share = 0.0;
  return 0;
}

}  // namespace zu::tessera
