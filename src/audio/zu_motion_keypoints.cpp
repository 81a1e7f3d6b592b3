/*
 * Computes the source and driving keypoints of a frame from its source row and a motion row, and
 * chooses which source frame comes next. formKeypoints decodes three angles from logits, builds
 * one rotation per pose and places both point sets with the same scale and translation. The
 * arithmetic stays in double until place stores its floats. Only SourceWalk keeps state between
 * calls.
 */
#include "audio/zu_motion_keypoints.h"

#include <algorithm>
#include <cmath>

#include "audio/zu_motion_files.h"

namespace zu::motion {
namespace {

constexpr double kPi = 3.1415927;
constexpr int kLipPoints[] = {6, 12, 14, 17, 19, 20};
// Offsets into a source row. The angle blocks take 66 logits each, and yaw follows the scalars,
// not pitch and roll: 262 + 66 = 328, the row's end.
constexpr int kExp = 0, kCanonical = 63, kPitch = 126, kRoll = 192, kScale = 258, kTx = 259, kTy = 260, kYaw = 262;

// x[i][j] = scale (sum_k canonical[i][k] R[k][j] + exp[i][j]) + t_j.
void place(const float* src, const double* r, const double* exp, float* x) {
  const double scale = src[kScale];
  const double t[3] = {src[kTx], src[kTy], 0.0};
  for (int i = 0; i < 21; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += static_cast<double>(src[kCanonical + 3 * i + k]) * r[3 * k + j];
      x[3 * i + j] = static_cast<float>(scale * (sum + exp[3 * i + j]) + t[j]);
    }
}

}  // namespace

void SourceWalk::reset(int nt, int start, int dir, bool loop) {
  nt_ = std::max(nt, 1);
  cur_ = std::min(std::max(start, 0), nt_ - 1);
  step_ = dir < 0 ? -1 : 1;
  loop_ = loop;
}

int SourceWalk::next() {
  const int out = cur_;
  int n = cur_ + step_;
  if (loop_) {
    // The second modulo handles a negative remainder: with nt 5, stepping back from 0 gives -1,
    // then 4.
    n = ((n % nt_) + nt_) % nt_;
  } else if (n < 0) {
    n = 1;
    step_ = 1;
  } else if (n >= nt_) {
    // The end frame is output once: with nt 5 the walk runs 3, 4, 3. With nt 1 this yields -1,
    // which the clamp below returns to 0.
    n = nt_ - 2;
    step_ = -1;
  }
  cur_ = std::min(std::max(n, 0), nt_ - 1);
  return out;
}

double expectedAngle(const float* logits) {
  // Subtracting the maximum makes the largest exponential 1, so nothing overflows and sum is never
  // zero. Equal logits give bin 32.5, hence 0 degrees.
  const float top = *std::max_element(logits, logits + 66);
  double sum = 0.0, weighted = 0.0;
  for (int i = 0; i < 66; ++i) {
    const double e = std::exp(static_cast<double>(logits[i]) - top);
    sum += e;
    weighted += e * i;
  }
  return 3.0 * (weighted / sum) - 97.5;
}

void rotation(double pitch, double yaw, double roll, double* r) {
  const double p = pitch * kPi / 180.0, y = yaw * kPi / 180.0, q = roll * kPi / 180.0;
  const double cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y), cr = std::cos(q), sr = std::sin(q);
  const double m[9] = {cy * cr,
                       cy * sr,
                       -sy,
                       sp * sy * cr - cp * sr,
                       sp * sy * sr + cp * cr,
                       sp * cy,
                       cp * sy * cr + sp * sr,
                       cp * sy * sr - sp * cr,
                       cp * cy};
  std::copy(m, m + 9, r);
}

void formKeypoints(const float* srcRow, double deltaPitch, const float* motionRow, const float* refExp, double k,
                   float* xs, float* xd) {
  const double pitch = expectedAngle(srcRow + kPitch), yaw = expectedAngle(srcRow + kYaw),
               roll = expectedAngle(srcRow + kRoll);
  double rs[9], rd[9], expS[kKp], expD[kKp];
  rotation(pitch, yaw, roll, rs);
  rotation(pitch + deltaPitch, yaw, roll, rd);
  for (int c = 0; c < kKp; ++c) expS[c] = expD[c] = srcRow[kExp + c];
  for (int p : kLipPoints)
    for (int j = 0; j < 3; ++j) {
      const int c = 3 * p + j;
      // Motion value 202 + c pairs with expression value c. With k 1.5, motion 0.03 and reference
      // 0.01, the lip value moves by 0.03.
      expD[c] = expS[c] + k * (static_cast<double>(motionRow[kHead + c]) - refExp[c]);
    }
  place(srcRow, rs, expS, xs);
  place(srcRow, rd, expD, xd);
}

}  // namespace zu::motion
