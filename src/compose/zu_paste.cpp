/*
 * Sharpens a square face crop and blends it into an RGB frame through an affine transform. The
 * constructor checks its input, builds the weight tables and binds the loop bodies. For each
 * frame, composite inverts the transform, bounds the frame pixels to visit, scales and sharpens
 * the three planes, then walks the box row by row, sampling crop and mask at each pixel. The pool
 * bodies receive only an index range and read everything else from members, so those must be set
 * before a pass starts, and the passes must run in this order.
 */
#include "base/zu_number.h"
#include "base/zu_log.h"
#include "compose/zu_paste.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/zu_env.h"
#include "compose/zu_paste_pixel.h"
#include "compose/zu_paste_simd.h"
#include "base/zu_pool.h"

namespace zu {
namespace {

// Sub-pixel positions per source pixel. tailRows takes a phase as five bits (& 31) and the Lanczos
// row kernel assumes 32 rows as well, so the three must change together.
constexpr int kPhases = 32;
constexpr size_t kGrain = 64;
constexpr int kMaxSide = 1024;
// Fixed-point source coordinates are clamped here so that a near-singular transform cannot
// overflow the 32-bit sums (any clamped coordinate is far outside every crop).
constexpr double kFixedLimit = double(1 << 29);

// An absent variable yields 0, which for ZU_PASTE_FAST is the value of kLanczos4.
long envInteger(const char* name, bool* present) {
  const char* v = env::nonEmpty(name);
  *present = v != nullptr;
  return *present ? static_cast<long>(text::toInteger(v, nullptr)) : 0;
}

int fixedPoint(double v) {
  const double r = std::nearbyint(v);
  if (!(r > -kFixedLimit)) return -int(kFixedLimit);  // NaN lands here too
  if (r > kFixedLimit) return int(kFixedLimit);
  return int(r);
}

// Mirror without repeating the edge pixel, folded as often as needed: any i >= 0 lands in
// [0, side), whatever the kernel size.
int reflect(int i, int side) {
  // A side of 1 would give a period of 0 and a division by zero below.
  if (side <= 1) return 0;
  // With side 4 the period is 6, so 4 folds to 2, 5 to 1 and 6 to 0.
  const int period = 2 * (side - 1);
  i %= period;
  return i < side ? i : period - i;
}

// Weights are divided by their sum so that blurring a flat area keeps its level. The centre index
// is exact because the constructor admits only odd sizes: size 3 gives offsets -1, 0 and 1.
std::vector<float> gaussianWeights(int ksize, float sigma) {
  std::vector<double> w(ksize);
  double sum = 0.0;
  for (int i = 0; i < ksize; ++i) {
    const double x = i - (ksize - 1) / 2;
    w[i] = std::exp(-(x * x) / (2.0 * double(sigma) * double(sigma)));
    sum += w[i];
  }
  std::vector<float> out(ksize);
  for (int i = 0; i < ksize; ++i) out[i] = float(w[i] / sum);
  return out;
}

// One row of eight weights per phase, for the taps from three pixels before the base pixel to four
// after it. kPairs holds the cosine and sine of j times 45 degrees with alternating sign, so a
// single sine and cosine per phase give all eight numerators by the angle-sum formula.
std::vector<float> makeLanczosTable() {
  static const double kPairs[8][2] = {{1, 0},  {-0.7071067811865476, -0.7071067811865476},
                                      {0, 1},  {0.7071067811865476, -0.7071067811865476},
                                      {-1, 0}, {0.7071067811865476, 0.7071067811865476},
                                      {0, -1}, {-0.7071067811865476, 0.7071067811865476}};
  const double pi = 3.141592653589793;
  std::vector<float> table(kPhases * 8);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / double(kPhases);
    float* row = &table[p * 8];
    // At phase 0 tap 3 sits exactly on the sample and y is 0, so the formula would divide by zero
    // and the sum would spoil the whole row. The row simply picks that pixel.
    if (t < 1e-7) {
      for (int j = 0; j < 8; ++j) row[j] = j == 3 ? 1.0f : 0.0f;
      continue;
    }
    const double s0 = std::sin(-(t + 3) * pi / 4), c0 = std::cos(-(t + 3) * pi / 4);
    double w[8], sum = 0.0;
    for (int j = 0; j < 8; ++j) {
      const double y = (t + 3 - j) * pi / 4;
      w[j] = (kPairs[j][0] * s0 + kPairs[j][1] * c0) / (y * y);
      sum += w[j];
    }
    // Dividing by the sum also cancels the constant factors left out of the numerators.
    for (int j = 0; j < 8; ++j) row[j] = float(w[j] / sum);
  }
  return table;
}

// Phase 8 gives 0.75 and 0.25. The mask is sampled with this table in every mode, not just the
// bilinear one.
std::vector<float> makeBilinearTable() {
  std::vector<float> table(kPhases * 2);
  for (int p = 0; p < kPhases; ++p) {
    const float t = p / float(kPhases);
    table[p * 2] = 1.0f - t;
    table[p * 2 + 1] = t;
  }
  return table;
}

// Cubic convolution with coefficient -0.75. The last weight is the remainder, which keeps the sum
// at 1; phase 16 gives -0.09375, 0.59375, 0.59375, -0.09375.
std::vector<float> makeBicubicTable() {
  std::vector<float> table(kPhases * 4);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / double(kPhases);
    const double u = t + 1, v = 1 - t;
    float* row = &table[p * 4];
    row[0] = float(((-0.75 * u + 3.75) * u - 6) * u + 3);
    row[1] = float((1.25 * t - 2.25) * t * t + 1);
    row[2] = float((1.25 * v - 2.25) * v * v + 1);
    row[3] = 1.0f - row[0] - row[1] - row[2];
  }
  return table;
}

// Shared by all Paste objects, so the log line describes only the first one to get that far.
std::once_flag g_executor_logged;

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp)
    : side_(side), ksize_(unsharp.ksize), padded_(0), amount_(unsharp.amount), mask_(std::move(mask)) {
  if (side < 1) throw std::runtime_error("paste: side must be positive, got " + std::to_string(side));
  if (mask_.size() != size_t(side) * size_t(side)) throw std::runtime_error("paste: mask size");
  if (ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  if (ksize_ < 1) throw std::runtime_error("paste: ksize must be positive, got " + std::to_string(ksize_));
  // The reflected border is at most one crop wide on each side: a larger kernel would blur with
  // pixels the crop does not have.
  if (ksize_ > 2 * side_ - 1)
    throw std::runtime_error("paste: unsharp ksize=" + std::to_string(ksize_) + " is larger than the crop allows (at most " +
                             std::to_string(2 * side_ - 1) + " for a crop of " + std::to_string(side_) +
                             ") — fix the manifest's \"ksize\"");
  padded_ = side_ + ksize_ - 1;
  if (unsharp.sigma == 0.0f || !std::isfinite(unsharp.sigma))
    throw std::runtime_error("paste: unsharp sigma must be a non-zero finite number (the Gaussian divides by "
                             "sigma squared), got " +
                             std::to_string(unsharp.sigma) + " — fix the manifest's \"sigma\"");

  bool present = false;
  const long fast = envInteger("ZU_PASTE_FAST", &present);
  mode_ = (fast == kBicubic || fast == kBilinear) ? int(fast) : kLanczos4;
  const long k = envInteger("ZU_PASTE_KSIZE", &present);
  // The override can only shrink the kernel, so the crop limit checked above still holds. It must
  // come before the weights and buffers below, which are sized from ksize_ and padded_.
  if (present && k >= 3 && k % 2 == 1 && k <= ksize_) {
    ksize_ = int(k);
    padded_ = side_ + ksize_ - 1;
  }

  gauss_ = gaussianWeights(ksize_, unsharp.sigma);
  bilinear_ = makeBilinearTable();
  lanczos_ = makeLanczosTable();
  bicubic_ = makeBicubicTable();
  const size_t area = size_t(side_) * side_;
  for (auto& p : planes_) p.resize(area);
  padded_plane_.resize(size_t(padded_) * padded_);
  blur_scratch_.resize(size_t(padded_) * padded_);
  if (mode_ == kLanczos4) rgbx_.resize(area * 4);

  // These bodies capture this, so the object must stay at its address. Padded row r copies source
  // row |r - h|, reflected: with side 4 and h = 2, rows 0 to 7 take 2, 1, 0, 1, 2, 3, 2, 1.
  pad_body_ = [this](size_t b, size_t e) {
    const int h = ksize_ / 2;
    const float* src = cur_plane_->data();
    for (size_t r = b; r < e; ++r) {
      const float* srow = src + size_t(reflect(std::abs(int(r) - h), side_)) * side_;
      float* drow = padded_plane_.data() + r * padded_;
      // Columns h .. h + side - 1 are the source row itself; only the borders reflect.
      for (int q = 0; q < h; ++q) drow[q] = srow[reflect(std::abs(q - h), side_)];
      std::memcpy(drow + h, srow, size_t(side_) * sizeof(float));
      for (int q = h + side_; q < padded_; ++q) drow[q] = srow[reflect(std::abs(q - h), side_)];
    }
  };
  horizontal_body_ = [this](size_t b, size_t e) {
    simd::pasteGaussRow(padded_plane_.data(), blur_scratch_.data(), b, e, gauss_.data(), ksize_);
  };
  // Output row y combines blurred rows y to y + ksize_ - 1, which are centred on it because of the
  // padding. The result is (amount + 1) * pixel - amount * blur, clamped to 0..255: amount 0.5,
  // pixel 100 and blur 80 give 110. Writing in place is possible because the blur came from the
  // padded copy.
  vertical_body_ = [this](size_t b, size_t e) {
    float* plane = cur_plane_->data();
    const float gain = amount_ + 1.0f;
    for (size_t y = b; y < e; ++y)
      simd::pasteGaussColumnCombine(blur_scratch_.data() + y * padded_, size_t(padded_), gauss_.data(), ksize_, side_,
                                    gain, amount_, plane + y * side_);
  };
  interleave_body_ = [this](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const size_t base = y * side_;
      float* out = rgbx_.data() + base * 4;
      for (int x = 0; x < side_; ++x) {
        out[4 * x] = planes_[0][base + x];
        out[4 * x + 1] = planes_[1][base + x];
        out[4 * x + 2] = planes_[2][base + x];
        out[4 * x + 3] = 0.0f;
      }
    }
  };
  tail_body_ = [this](size_t b, size_t e) { tailRows(b, e); };
}

bool Paste::compositeGpuRgba(const float*, float, const float*, const uint8_t*, int, int, void*, int) {
  return false;
}

// Works on a copy because sharpening overwrites the planes. The scaled values need to be on the 0
// to 255 scale, where the sharpening clamps them.
void Paste::fillPlanes(const float* crop, float scale) {
  const size_t area = size_t(side_) * side_;
  for (int c = 0; c < 3; ++c) {
    const float* src = crop + c * area;
    float* dst = planes_[c].data();
    for (size_t i = 0; i < area; ++i) dst[i] = src[i] * scale;
  }
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  cur_plane_ = &plane;
  pool::parallelRange(size_t(padded_), kGrain, pad_body_);
  // The padded plane is filtered as one flat array, stopping ksize_ - 1 short so that the last
  // window ends on the last element. Windows that straddle two rows produce meaningless values,
  // but those lie past column side_ - 1, which the vertical pass does not read.
  pool::parallelRange(size_t(padded_) * padded_ - size_t(ksize_ - 1), kGrain, horizontal_body_);
  pool::parallelRange(size_t(side_), kGrain, vertical_body_);
}

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* frame, int width, int height) {
  const double det = double(M[0]) * M[4] - double(M[1]) * M[3];
  if (det == 0.0 || !std::isfinite(det)) return;
  // An affine map takes its extremes at the corners, so four points bound the whole crop. The
  // margin makes the box generous; tailRows skips pixels that miss the crop.
  const float corners[4][2] = {{-4.0f, -4.0f},
                               {float(side_ + 3), -4.0f},
                               {-4.0f, float(side_ + 3)},
                               {float(side_ + 3), float(side_ + 3)}};
  float minX = std::numeric_limits<float>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  for (const auto& c : corners) {
    const float X = M[0] * c[0] + M[1] * c[1] + M[2];
    const float Y = M[3] * c[0] + M[4] * c[1] + M[5];
    if (!std::isfinite(X) || !std::isfinite(Y)) return;
    minX = std::min(minX, X), maxX = std::max(maxX, X);
    minY = std::min(minY, Y), maxY = std::max(maxY, Y);
  }
  // Clamp in floating point first so that a box far off the frame never overflows an int.
  const double fx0 = std::max(std::floor(double(minX)), 0.0), fx1 = std::min(std::ceil(double(maxX)), width - 1.0);
  const double fy0 = std::max(std::floor(double(minY)), 0.0), fy1 = std::min(std::ceil(double(maxY)), height - 1.0);
  // Also covers an empty frame: width 0 makes fx1 negative while fx0 is at least 0.
  if (fx1 < fx0 || fy1 < fy0) return;
  const int x0 = int(fx0), x1 = int(fx1), y0 = int(fy0), y1 = int(fy1);

  // Inverse map from frame to crop. A scale of 2 with offset 10 gives b00 = 0.5 and tx = -5, so
  // frame x = 30 reads crop x = 10.
  const double b00 = M[4] / det, b01 = -M[1] / det, b10 = -M[3] / det, b11 = M[0] / det;
  const double tx = -(M[2] * b00 + M[5] * b01), ty = -(M[2] * b10 + M[5] * b11);
  const size_t columns = size_t(x1 - x0) + 1;
  if (colA_.size() < columns) {
    colA_.resize(columns);
    colB_.resize(columns);
  }
  // Per-column share of the source X and Y, with 10 fractional bits. tailRows adds the per-row
  // share, leaving two integer additions per pixel.
  for (int x = x0; x <= x1; ++x) {
    colA_[x - x0] = fixedPoint(x * b00 * 1024);
    colB_[x - x0] = fixedPoint(x * b10 * 1024);
  }

  std::call_once(g_executor_logged, [&] {
    zu::log::info("[zu-paste] executor=%s (side=%d, ksize=%d, threads=%d) — 1080p frame\n", "cpu", side_,
                 ksize_, pool::threads());
  });

  // Crops wider than 1024 pixels are outside what the compositor serves.
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  fillPlanes(crop, scale);
  for (auto& p : planes_) unsharpPlane(p);
  compositeTail(frame, width, x0, x1, y0, y1, b01, b11, tx, ty);
}

void Paste::compositeTail(uint8_t* frame, int width, int x0, int x1, int y0, int y1, double b01, double b11,
                          double tx, double ty) {
  cur_frame_ = frame;
  cur_width_ = width;
  cur_x0_ = x0, cur_x1_ = x1, cur_y0_ = y0;
  cur_b01_ = b01, cur_b11_ = b11, cur_tx_ = tx, cur_ty_ = ty;
  // Has to follow the sharpening of all three planes, since it copies them into the layout the
  // Lanczos kernel reads.
  if (mode_ == kLanczos4) pool::parallelRange(size_t(side_), kGrain, interleave_body_);
  pool::parallelRange(size_t(y1 - y0) + 1, kGrain, tail_body_);
}

void Paste::tailRows(size_t begin, size_t end) {
  const int side = side_;
  for (size_t r = begin; r < end; ++r) {
    const int y = cur_y0_ + int(r);
    // Adding 16, half a phase step, rounds to the nearest phase. Source 10.49 becomes 10742, then
    // 10758: pixel 10, phase 16. Without it the phase would be 15.
    const int X0 = fixedPoint((cur_b01_ * y + cur_tx_) * 1024) + 16;
    const int Y0 = fixedPoint((cur_b11_ * y + cur_ty_) * 1024) + 16;
    uint8_t* row = cur_frame_ + size_t(y) * cur_width_ * 3;
    if (mode_ == kLanczos4) {
      simd::pasteLanczos8Row(rgbx_.data(), side, mask_.data(), lanczos_.data(), bilinear_.data(), colA_.data(),
                             colB_.data(), X0, Y0, cur_x0_, cur_x1_, row);
      continue;
    }
    // Four taps start one pixel before the base pixel; two taps start on it.
    const int taps = mode_ == kBicubic ? 4 : 2;
    const int back = mode_ == kBicubic ? 1 : 0;
    const float* table = mode_ == kBicubic ? bicubic_.data() : bilinear_.data();
    for (int x = cur_x0_; x <= cur_x1_; ++x) {
      const int X = X0 + colA_[x - cur_x0_];
      const int Y = Y0 + colB_[x - cur_x0_];
      const int ix = X >> 10, iy = Y >> 10;
      // An index of -1 is kept because the second mask tap still reaches pixel 0.
      if (ix < -1 || ix > side - 1 || iy < -1 || iy > side - 1) continue;
      const int fx = (X >> 5) & 31, fy = (Y >> 5) & 31;
      const float alpha =
          paste_detail::maskAlpha(mask_.data(), side, ix, iy, bilinear_.data() + 2 * fx, bilinear_.data() + 2 * fy);
      if (alpha <= 0.0f) continue;
      const float* wx = table + taps * fx;
      const float* wy = table + taps * fy;
      uint8_t* px = row + size_t(x) * 3;
      for (int c = 0; c < 3; ++c) {
        const float* plane = planes_[c].data();
        float total = 0.0f;
        for (int i = 0; i < taps; ++i) {
          const int sy = iy - back + i;
          // Dropped taps are not made up for by the remaining weights, so the crop fades toward
          // black at its border.
          if (sy < 0 || sy >= side) continue;
          float sum = 0.0f;
          for (int j = 0; j < taps; ++j) {
            const int sx = ix - back + j;
            if (sx < 0 || sx >= side) continue;
            sum = sum + wx[j] * plane[size_t(sy) * side + sx];
          }
          total = total + wy[i] * sum;
        }
        px[c] = paste_detail::blendByte(alpha, total, px[c]);
      }
    }
  }
}

}  // namespace zu
