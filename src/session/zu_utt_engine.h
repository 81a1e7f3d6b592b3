// The audio-to-motion engine as the session drives it: one interface for both engine kinds, so
// the session code does not care which one the motion directory holds.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "session/zu_utt_settings.h"

namespace zu::utt {

// An engine handed out a row with a value that is not a finite number.
struct NonFiniteRows : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class MotionSource {
 public:
  virtual ~MotionSource() = default;
  virtual void reset(int startFrame, int dir, int loop) = 0;
  virtual void setEager(int eager) = 0;
  virtual void push(const float* samples, int n) = 0;
  virtual void finish() = 0;
  virtual int avail() = 0;
  // idx, xs, xd: room for max frames (max * 63 floats for the rows). Throws when a row handed
  // out holds a value that is not a finite number (NonFiniteRows).
  virtual int pull(int* idx, float* xs, float* xd, int max) = 0;
  virtual int total() = 0;
};

// Builds the engine of the given kind. Throws std::runtime_error with the engine family's
// creation message ("zu_a2x_create: ..." or "zu_motion_create: ...").
std::unique_ptr<MotionSource> createMotionSource(EngineKind kind, const std::string& dir, int threads,
                                                 const std::string& ep);

}  // namespace zu::utt
