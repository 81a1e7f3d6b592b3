// Owning handles for the FFmpeg objects the video readers create. Each deleter accepts null,
// so a half-built reader releases exactly what it made when a step throws.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace zu::ff {

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct ScalerFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
// A custom I/O context owns its (possibly reallocated) buffer.
struct IoFreer {
  void operator()(AVIOContext* p) const {
    if (p) av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
// A buffer from av_malloc that no I/O context has adopted yet.
struct AvFreer {
  void operator()(void* p) const { av_free(p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using IoPtr = std::unique_ptr<AVIOContext, IoFreer>;
using AvBufferPtr = std::unique_ptr<uint8_t, AvFreer>;

// FFmpeg's text for an error code.
std::string errorText(int code);

// The libavcodec version this library is compiled against, "major.minor.micro".
std::string libavcodecVersion();

// "libavcodec " + version + " / " + the configuration the linked libavcodec was built with.
std::string libavcodecBuild();

}  // namespace zu::ff
