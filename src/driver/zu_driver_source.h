// A member video read frame by frame: the interface the driver cursor decodes ahead from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zu::driver {

class Source {
 public:
  virtual ~Source() = default;
  // Frame count the source was opened for.
  virtual int NT() const = 0;
  virtual int W() const = 0;
  virtual int H() const = 0;
  // Bytes of one decoded frame.
  virtual size_t frameBytes() const { return static_cast<size_t>(W()) * static_cast<size_t>(H()) * 3; }
  // Decodes the next frame into out; false when the source is exhausted.
  virtual bool next(uint8_t* out) = 0;
  // Goes back to frame 0.
  virtual void rewind() = 0;
  // Makes f the next frame `next` produces.
  virtual void seek(int f) = 0;
  // Short description used in logs and prior backend reports.
  virtual std::string name() const = 0;
  // Memory the source itself holds (decoder state).
  virtual size_t residentBytes() const = 0;
};

// A directory of "frame_%06d.jpg" files, decoded to RGB.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);

// A driver video decoded to W x H RGB24 frames (4:2:0 streams only).
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);

// A 4:4:4 warp-prior video decoded to three planes (R, G, B) of crop x crop half floats.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop);

}  // namespace zu::driver
