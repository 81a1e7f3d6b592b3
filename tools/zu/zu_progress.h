// The progress line of long commands on standard error: a bar, frames done of the total, frames
// per second and, when the work has a media duration, the real-time factor (wall time / media
// time). Redrawn at most ten times a second; done() ends the line.
#pragma once

#include <chrono>
#include <string>

namespace zu::tool {

class ProgressLine {
 public:
  // total < 1: no bar, only counts. secondsPerFrame > 0 adds the real-time factor.
  ProgressLine(int total, double secondsPerFrame);
  void update(int done, bool force = false);
  void done(int frames);
  double elapsed() const;

 private:
  int total_;
  double secondsPerFrame_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  bool drawn_ = false;
};

}  // namespace zu::tool
