// Keypoints from a motion row: the recorded source frame's pose, scale and translation, its
// expression with the lip points moved by the motion, and the walk over the source frames.
#pragma once

namespace zu::motion {

// The source frames an utterance walks: the current index is output, then it advances by its
// step, wrapping with loop, else reflecting at the ends.
class SourceWalk {
 public:
  void reset(int nt, int start, int dir, bool loop);
  int next();  // the current index; advances

 private:
  int nt_ = 1, cur_ = 0, step_ = 1;
  bool loop_ = true;
};

// The expected angle in degrees of 66 logits: softmax (less their maximum), expected bin E,
// 3 E - 97.5.
double expectedAngle(const float* logits);

// Row-major R(pitch, yaw, roll) from angles in degrees.
void rotation(double pitch, double yaw, double roll, double* r);

// Source keypoints xs and driving keypoints xd (63 each, before stitching) of the source row
// (328 values) with the clamped motion row: xd uses pitch + deltaPitch and, on the lip points,
// the source expression + k (motion expression - refExp).
void formKeypoints(const float* srcRow, double deltaPitch, const float* motionRow, const float* refExp, double k,
                   float* xs, float* xd);

}  // namespace zu::motion
