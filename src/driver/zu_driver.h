// Frame cursor over a member video: decodes ahead on its own thread into a small ring, keeps a
// short history of frames already handed out and serves random access by frame index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/zu_driver_source.h"

namespace zu {

struct Manifest;

class DriverCursor {
 public:
  // Starts the decode thread at once. Look-ahead is max(ahead, 1), history max(back, 0).
  DriverCursor(std::unique_ptr<driver::Source> source, int ahead, int back);
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  // The driver video of a bundle: its JPEG frame directory or its video member.
  static std::unique_ptr<DriverCursor> open(const Manifest& manifest, int ahead, int back);
  // The bundle's video-coded warp prior.
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& manifest, int ahead, int back);
  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> source, int ahead, int back);

  // Sequential reads: the frame at position(), copied out or lent from the ring. Return or
  // report the frame index. A lent pointer stays valid until the next call on this cursor.
  int pull(uint8_t* out);
  const uint8_t* pull(int* index);
  // The lent buffer may be written: it is never served again as history.
  uint8_t* pullMut(int* index);

  // Random access to frame f.
  int pullAt(int f, uint8_t* out);
  const uint8_t* pullAt(int f, int* index);
  uint8_t* pullMutAt(int f, int* index);
  // Frame f handed over without a copy: `frame` takes the decoded frame's storage and the cursor
  // keeps frame's former storage (resized to frameBytes()) to decode into later. Like a mutable
  // take, the frame is never served again as history.
  void pullSwapAt(int f, std::vector<uint8_t>& frame);

  void seek(int f);
  // The frame a sequential pull returns next.
  int position();
  // Decoder seeks requested so far.
  uint64_t seeks();
  // Ring memory plus the source's own state.
  size_t residentBytes();

  int NT() const { return nt_; }
  int W() const { return w_; }
  int H() const { return h_; }
  size_t frameBytes() const { return frameBytes_; }
  const std::string& name() const { return name_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int nt_, w_, h_;
  size_t frameBytes_;
  std::string name_;
};

namespace driver {

// Makes every zu::Identity play a video-coded warp prior through a prior cursor (look-ahead 2,
// history 11). Done at load time wherever this file is linked; calling it again is harmless.
void installPriorVideoPlayer();

}  // namespace driver

}  // namespace zu
