// Owners for the FFmpeg objects the tool's media readers and writers create (the tool is a host
// of the library and keeps its own). Each deleter accepts null.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zu::tool::ff {

template <class T, void (*Free)(T**)>
struct FreeByAddress {
  void operator()(T* p) const { Free(&p); }
};

using CodecPtr = std::unique_ptr<AVCodecContext, FreeByAddress<AVCodecContext, avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, FreeByAddress<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FreeByAddress<AVPacket, av_packet_free>>;
using InputPtr = std::unique_ptr<AVFormatContext, FreeByAddress<AVFormatContext, avformat_close_input>>;
using ResamplerPtr = std::unique_ptr<SwrContext, FreeByAddress<SwrContext, swr_free>>;

struct ScalerFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

struct FifoFreer {
  void operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, FifoFreer>;

// An output file's format context: closes its I/O (when the format has a file) and frees it.
struct OutputCloser {
  void operator()(AVFormatContext* p) const {
    if (p == nullptr) return;
    if (p->pb != nullptr && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

// FFmpeg's text for an error code.
inline std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// An allocation that came back null: "<what>: out of memory".
template <class T>
T* allocated(T* p, const std::string& what) {
  if (p == nullptr) throw std::runtime_error(what + ": out of memory");
  return p;
}

}  // namespace zu::tool::ff
