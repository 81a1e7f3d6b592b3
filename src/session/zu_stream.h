// The offline stream runner: one render thread makes the planned face crops while the calling
// thread pastes them into their driver frames and delivers the finished frames in order. The two
// are coupled by a ring of four crops.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

#include "session/zu_stream_plan.h"

namespace zu::stream {

constexpr int kCropRing = 4;

// What a run does with each frame. render() is called on the render thread only, paste() and
// deliver() on the calling thread only, so one stage of each kind runs at a time.
class StreamStages {
 public:
  virtual ~StreamStages() = default;
  // Side of the square crops render() returns.
  virtual int cropSide() const = 0;
  // Bytes of one finished frame (W x H x 3).
  virtual size_t frameBytes() const = 0;
  // The crop (3 planes of side x side floats) of driver frame si at keypoints xs, xd, valid until
  // the next render(); null on failure.
  virtual const float* render(int si, const float* xs, const float* xd) = 0;
  // Writes driver frame si with crop pasted into it to frame; false on failure.
  virtual bool paste(int si, const float* crop, uint8_t* frame) = 0;
  // Hands finished frame u to the host; frame is reused for the next frame.
  virtual void deliver(int u, const uint8_t* frame) = 0;
  // Why the first failed render() or paste() failed ("" when unknown); read after the run.
  virtual std::string failure() const { return {}; }
};

// Runs the plan: returns the number of frames delivered (all of them). When a render or a paste
// fails, delivery stops after the frames finished before it, the render thread is stopped and
// joined, and "render/paste failed" is thrown, followed by ": " and the stages' failure() when
// they know it.
int runStream(const KeypointPlan& plan, StreamStages& stages);

}  // namespace zu::stream
