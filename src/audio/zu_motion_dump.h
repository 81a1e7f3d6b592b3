// Diagnostics of the motion engine: when ZU_MOTION_DUMP names a directory (read once at
// creation), intermediate arrays are written there as raw float32 files.
#pragma once

#include <cstddef>
#include <string>

namespace zu::motion {

class MotionDump {
 public:
  MotionDump();
  bool enabled() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // Writes the whole file dir/name (through a temporary name). A failure is logged, not thrown.
  void write(const char* name, const float* values, size_t count) const;
  // Appends one emitted frame to xs.bin, xd.bin, xsla.bin and xdla.bin (63 floats each); first
  // truncates them.
  void appendFrame(const float* xs, const float* xd, const float* xsla, const float* xdla, bool first) const;

 private:
  std::string dir_;
};

}  // namespace zu::motion
