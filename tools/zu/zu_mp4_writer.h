// The tool's mp4 writer: H.264 video from RGB or RGBA frames and, optionally, AAC audio from
// 16 kHz mono speech, muxed in sync (video frame k and the speech samples given with it share
// the same time span). The file is written under a temporary name in the target directory and
// renamed when finish() completes, so an interrupted or failed run leaves no mp4 behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zu::tool {

enum class PixelLayout { Rgb24, Rgba };

struct Mp4Format {
  int width = 0, height = 0;  // even
  int fps = 25;               // must divide 16000 when withAudio
  PixelLayout pixels = PixelLayout::Rgb24;
  bool withAudio = false;
};

class Mp4Writer {
 public:
  // Throws std::runtime_error with one line when the directory is missing, the size is odd or
  // an encoder cannot open.
  Mp4Writer(const std::string& path, const Mp4Format& format);
  // Without finish(): the temporary file is removed and nothing appears under path.
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // 16 kHz samples one video frame lasts (640 at 25 fps).
  int samplesPerFrame() const;
  // Encodes one frame (width x height x 3 or 4 bytes) and, with audio, the n <= samplesPerFrame()
  // speech samples that play during it (null or n = 0: silence for the whole frame; n below
  // samplesPerFrame() is meant for the clip's last frame).
  void writeFrame(const uint8_t* pixels, const float* speech, int n);
  // Flushes the encoders, writes the trailer and renames the file into place.
  void finish();

  // Seconds spent inside writeFrame and finish (colour conversion, encoding, muxing).
  double encodeSeconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu::tool
