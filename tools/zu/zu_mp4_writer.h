// H.264 mp4 writer for the command-line tool: RGBA frames in, libavcodec's H.264 encoder out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zu::tool {

class Mp4Writer {
 public:
  // width and height must be even. Throws std::runtime_error when the file or encoder cannot open.
  Mp4Writer(const std::string& path, int width, int height, int fps);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Encodes one frame of width x height x 4 bytes (R, G, B, A).
  void write(const uint8_t* rgba);
  // Flushes the encoder and writes the trailer; called by the destructor when not yet done.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu::tool
