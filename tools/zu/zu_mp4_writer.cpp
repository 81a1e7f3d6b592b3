#include "zu_mp4_writer.h"

#include <stdexcept>

#include "zu_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace zu::tool {
namespace {

struct OutputCloser {
  void operator()(AVFormatContext* p) const {
    if (p == nullptr) return;
    if (p->pb != nullptr && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

void check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error("mp4 writer: " + what + ": " + ff::errorText(code));
}

}  // namespace

struct Mp4Writer::Impl {
  std::unique_ptr<AVFormatContext, OutputCloser> format;
  ff::CodecPtr codec;
  ff::FramePtr frame;
  ff::PacketPtr packet;
  ff::ScalerPtr scaler;
  AVStream* stream = nullptr;
  int width = 0, height = 0;
  int64_t pts = 0;
  bool finished = false;

  void drain(bool flushing) {
    for (;;) {
      const int r = avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || (flushing && r == AVERROR_EOF)) return;
      check(r, "encode");
      // Every frame lasts one tick of the frame rate. The encoder leaves the duration 0, and the
      // muxer would then end the track, and its edit list, at the last frame's start.
      if (packet->duration == 0) packet->duration = 1;
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format.get(), packet.get()), "write packet");
    }
  }
};

Mp4Writer::Mp4Writer(const std::string& path, int width, int height, int fps) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (width % 2 || height % 2) throw std::runtime_error("mp4 writer: H.264 4:2:0 needs even frame sizes");
  s.width = width, s.height = height;
  AVFormatContext* fmt = nullptr;
  check(avformat_alloc_output_context2(&fmt, nullptr, "mp4", path.c_str()), "output " + path);
  s.format.reset(fmt);
  const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
  if (enc == nullptr) enc = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (enc == nullptr) throw std::runtime_error("mp4 writer: this FFmpeg has no H.264 encoder");
  s.stream = avformat_new_stream(fmt, nullptr);
  if (s.stream == nullptr) throw std::runtime_error("mp4 writer: cannot add a stream");
  s.codec.reset(avcodec_alloc_context3(enc));
  AVCodecContext* c = s.codec.get();
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  c->gop_size = fps * 2;
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "crf", "18", 0);
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  check(avcodec_open2(c, enc, nullptr), "open encoder");
  check(avcodec_parameters_from_context(s.stream->codecpar, c), "stream parameters");
  s.stream->time_base = c->time_base;
  check(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
  check(avformat_write_header(fmt, nullptr), "header");
  s.frame.reset(av_frame_alloc());
  s.packet.reset(av_packet_alloc());
  if (!s.frame || !s.packet) throw std::runtime_error("mp4 writer: out of memory");
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  check(av_frame_get_buffer(s.frame.get(), 0), "frame buffer");
  s.scaler.reset(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                nullptr, nullptr));
  if (!s.scaler) throw std::runtime_error("mp4 writer: no RGBA -> YUV 4:2:0 converter");
}

Mp4Writer::~Mp4Writer() {
  try {
    finish();
  } catch (const std::exception&) {
    // The file is left incomplete; the handles are released by their owners.
  }
}

void Mp4Writer::write(const uint8_t* rgba) {
  Impl& s = *impl_;
  check(av_frame_make_writable(s.frame.get()), "frame");
  const uint8_t* src[1] = {rgba};
  const int stride[1] = {s.width * 4};
  sws_scale(s.scaler.get(), src, stride, 0, s.height, s.frame->data, s.frame->linesize);
  s.frame->pts = s.pts++;
  check(avcodec_send_frame(s.codec.get(), s.frame.get()), "encode");
  s.drain(false);
}

void Mp4Writer::finish() {
  Impl& s = *impl_;
  if (s.finished) return;
  s.finished = true;
  check(avcodec_send_frame(s.codec.get(), nullptr), "flush");
  s.drain(true);
  check(av_write_trailer(s.format.get()), "trailer");
}

}  // namespace zu::tool
