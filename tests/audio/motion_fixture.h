// Shared helpers of the motion engine tests: kit directories written by motion_kit.py, the numpy
// reference of motion_ref.py, and pulling through the C interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zu/zu_motion.h"

namespace zu::motion {
class MotionEngine;
}

namespace zu::test {

// A motion directory written once by `motion_kit.py DIR args` under the test binary directory
// and shared by every process; the name tells kits with different args apart.
std::string motionKit(const std::string& name = "default", const std::string& args = "");

// What motion_ref.py computes for a whole utterance from a fresh engine.
struct MotionReference {
  int frames = 0;
  std::vector<float> bands, cond, resPost, final, rows, xsla, xdla, xs, xd;
  std::vector<int> idx;
};
MotionReference motionReference(const std::string& dir, const std::vector<float>& audio,
                                 const std::string& options = "");

struct MotionDeleter {
  void operator()(zu_motion* m) const { zu_motion_destroy(m); }
};
using MotionPtr = std::unique_ptr<zu_motion, MotionDeleter>;

// Everything a stream hands out.
struct MotionPulled {
  std::vector<int> idx;
  std::vector<float> xs, xd;
  int frames() const { return static_cast<int>(idx.size()); }
};

// Pulls everything ready now, through the C interface or from the engine itself, and appends it;
// returns the frames pulled.
int pullAll(zu_motion* m, MotionPulled& out);
int pullAll(motion::MotionEngine& e, MotionPulled& out);

// Largest |a[i] - b[i]| over the first n values.
float maxAbsDiff(const float* a, const float* b, size_t n);

}  // namespace zu::test
