// Member videos decoded with FFmpeg: the driver video as RGB24 and the 4:4:4 warp prior as
// three planes of half floats. Every mismatch with the manifest is refused, never rescaled.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/zu_log.h"
#include "base/zu_env.h"
#include "base/zu_simd.h"
#include "driver/zu_driver_source.h"
#include "base/zu_ff_handles.h"
#include "driver/zu_yuv2rgb_simd.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace zu::driver {
namespace {

constexpr const char* kHwDecoder = "h264_cuvid";

// kCanvas yields packed RGB24 from 4:2:0 video; kPrior yields separate R, G and B planes of half
// floats from 4:4:4 video.
enum class Mode { kCanvas = 0, kPrior = 1 };

// Pulls frames one at a time through receive, which feeds packets until the decoder gives a frame,
// and converts each into the caller's buffer. Position is kept as a count of delivered frames, not
// as timestamps, so seeking means decoding forward from where the stream stands or from its start.
class FfSource final : public Source {
 public:
  FfSource(Mode mode, std::string path, int nt, int w, int h) : mode_(mode), path_(std::move(path)), nt_(nt), w_(w), h_(h) {
    hwdecOff_ = env::equals("ZU_DRIVER_HWDEC", "0");
    if (mode_ == Mode::kPrior) {
      // Table from an 8-bit channel value to the half float of v / 255, so 0 gives 0.0 and 255
      // gives 1.0; convertPrior then needs no float arithmetic per pixel.
      for (int v = 0; v < 256; ++v) lut_[static_cast<size_t>(v)] = zu::f32ToF16(static_cast<float>(v) / 255.0f);
    }
    open();
  }

  int NT() const override { return nt_; }
  int W() const override { return w_; }
  int H() const override { return h_; }
  size_t frameBytes() const override {
    // The prior has three channels of 2 bytes, the canvas three of 1 byte: 256 x 256 gives 393216
    // and 196608 bytes.
    return static_cast<size_t>(w_) * static_cast<size_t>(h_) * (mode_ == Mode::kPrior ? 6 : 3);
  }

  bool next(uint8_t* out) override {
    if (!receive()) return false;
    const AVFrame* f = frame_.get();
    // The converters walk w_ by h_ pixels whatever the frame holds, so a smaller frame would be
    // read past its end.
    if (f->width != w_ || f->height != h_) {
      av_frame_unref(frame_.get());
      throw std::runtime_error("zu_driver: " + path_ + " changed size mid-stream — refusing");
    }
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
    try {
      if (mode_ == Mode::kPrior)
        convertPrior(f, fmt, reinterpret_cast<uint16_t*>(out));
      else
        convertCanvas(f, fmt, out);
    } catch (...) {
      av_frame_unref(frame_.get());
      throw;
    }
    av_frame_unref(frame_.get());
    // Counted only after a successful conversion, so delivered_ is also the index of the frame the
    // next call returns.
    delivered_ += 1;
    return true;
  }

  void rewind() override {
    if (av_seek_frame(format_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
      // After the end of the stream the decoder accepts no packets until it is flushed; the flush
      // also discards frames left from the old position.
      avcodec_flush_buffers(codec_.get());
      dropHeldPacket();
      draining_ = false;
    } else {
      // A container that cannot seek back is closed and opened again, which repeats the checks and
      // the decoder choice.
      open();
    }
    delivered_ = 0;
  }

  void seek(int f) override {
    if (f < 0 || f >= nt_) throw std::runtime_error("zu_driver: seek outside the member");
    // There is no backward step: going from 50 delivered frames to frame 10 restarts the stream
    // and decodes frames 0 to 9 into scratch_, so that the next call returns frame 10.
    if (delivered_ > f) rewind();
    if (delivered_ < f && scratch_.size() != frameBytes()) scratch_.assign(frameBytes(), 0);
    while (delivered_ < f) {
      if (!next(scratch_.data()))
        throw std::runtime_error("zu_driver: " + path_ + " ended at frame " + std::to_string(delivered_) +
                                 " while seeking to " + std::to_string(f));
    }
  }

  std::string name() const override { return name_; }

  size_t residentBytes() const override {
    const size_t pixels = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    const size_t p = mode_ == Mode::kPrior ? pixels * 3 : pixels * 3 / 2;
    // An estimate, not a measurement: the largest packet seen plus one frame per decoder thread
    // and five more. A 1920 x 1080 canvas takes 3110400 bytes per frame, so 4 threads count as 9
    // frames or 27993600 bytes.
    if (codec_) return static_cast<size_t>(maxPacket_) + p * static_cast<size_t>(std::max(codec_->thread_count, 1) + 5);
    return static_cast<size_t>(maxPacket_) + p * 6;
  }

 private:
  void open() {
    // Release the previous decoder before the container it reads from.
    frame_.reset();
    packet_.reset();
    codec_.reset();
    format_.reset();
    stream_ = -1;

    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path_.c_str(), nullptr, nullptr) < 0)
      throw std::runtime_error("zu_driver: " + path_ + " is not a readable container");
    // Owned from here on, so every later throw closes the container.
    format_.reset(raw);
    if (avformat_find_stream_info(format_.get(), nullptr) < 0)
      throw std::runtime_error("zu_driver: " + path_ + " carries no stream info");
    // The first video stream wins; packets of other streams are discarded in feedOnePacket.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        stream_ = static_cast<int>(i);
        break;
      }
    }
    if (stream_ < 0) throw std::runtime_error("zu_driver: " + path_ + " has no video stream");
    const AVStream* st = format_->streams[stream_];
    const AVCodecParameters* par = st->codecpar;
    if (par->width != w_ || par->height != h_)
      throw std::runtime_error("zu_driver: " + path_ + " is " + std::to_string(par->width) + "x" +
                               std::to_string(par->height) + ", the manifest says " + std::to_string(w_) + "x" +
                               std::to_string(h_) + " — refusing to rescale the driver");
    // A count of 0 means the container does not state one. A short file is then noticed only when
    // next runs out of frames.
    if (st->nb_frames > 0 && st->nb_frames != nt_)
      throw std::runtime_error("zu_driver: " + path_ + " carries " + std::to_string(st->nb_frames) +
                               " frames, the manifest says NT=" + std::to_string(nt_) +
                               " — member/manifest mismatch, refusing");

    if (hwdecOff_) {
      zu::log::info(
                   "[zu-driver] ZU_DRIVER_HWDEC=0 — %s not attempted; the software decoder is the one decoder on "
                   "this fleet (same samples)\n",
                   kHwDecoder);
    } else if (mode_ == Mode::kCanvas && par->codec_id == AV_CODEC_ID_H264) {
      if (const AVCodec* hw = avcodec_find_decoder_by_name(kHwDecoder)) {
        codec_ = makeContext(hw, par, 1);
        if (avcodec_open2(codec_.get(), hw, nullptr) < 0) {
          // An empty codec_ is what sends control into the software branch below.
          codec_.reset();
          zu::log::warn(
                       "[zu-driver] %s refused %s — falling back to the software h264 decoder (same samples, "
                       "more CPU)\n",
                       kHwDecoder, path_.c_str());
        }
      }
    }
    if (!codec_) {
      const AVCodec* sw = avcodec_find_decoder(par->codec_id);
      if (!sw)
        throw std::runtime_error("zu_driver: no decoder for " + path_ + " (codec id " +
                                 std::to_string(static_cast<int>(par->codec_id)) + ")");
      codec_ = makeContext(sw, par, 4);
      // Frame threading decodes several pictures at once, which is why residentBytes grows with
      // the thread count. It has to be set before avcodec_open2.
      codec_->thread_type = FF_THREAD_FRAME;
      if (avcodec_open2(codec_.get(), sw, nullptr) < 0)
        throw std::runtime_error("zu_driver: could not open the decoder for " + path_);
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) throw std::runtime_error("zu_driver: out of memory");
    draining_ = false;
    packetHeld_ = false;
    delivered_ = 0;
    // Built from the decoder actually opened, so logs show whether the hardware or the software
    // one is in use.
    name_ = std::string(mode_ == Mode::kPrior ? "hevc444/libavcodec " : "mp4/libavcodec ") + ff::libavcodecVersion() +
            " " + codec_->codec->name;
  }

  // Copies the stream parameters into a fresh context but does not open it, leaving the caller
  // free to set options that must come before avcodec_open2.
  static ff::CodecPtr makeContext(const AVCodec* codec, const AVCodecParameters* par, int threads) {
    ff::CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::runtime_error("zu_driver: avcodec_alloc_context3 failed");
    if (avcodec_parameters_to_context(ctx.get(), par) < 0)
      throw std::runtime_error("zu_driver: avcodec_parameters_to_context failed");
    ctx->thread_count = threads;
    return ctx;
  }

  // Leaves the next decoded frame in frame_; false at the end of the stream.
  bool receive() {
    for (;;) {
      const int r = avcodec_receive_frame(codec_.get(), frame_.get());
      if (r == 0) return true;
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN))
        throw std::runtime_error("zu_driver: " + path_ + " decode fault at frame " + std::to_string(delivered_) + " (" +
                                 ff::errorText(r) + ")");
      // With the end of stream already sent there is nothing more to feed, so a decoder still
      // asking for input counts as finished.
      if (draining_) return false;
      feedOnePacket();
    }
  }

  // Sends the next packet of the stream (or the flush at its end). A packet the decoder cannot
  // take yet (EAGAIN: it has output to give first) stays held and is sent again after the next
  // receive; it is never dropped.
  void feedOnePacket() {
    if (!packetHeld_) {
      for (;;) {
        const int r = av_read_frame(format_.get(), packet_.get());
        if (r == AVERROR_EOF) {
          // Set before the flush is sent, so receive stops feeding and only collects the frames
          // the decoder still holds.
          draining_ = true;
          const int s = avcodec_send_packet(codec_.get(), nullptr);
          if (s < 0 && s != AVERROR_EOF)
            throw std::runtime_error("zu_driver: " + path_ + " decoder refused the end of stream (" + ff::errorText(s) +
                                     ")");
          return;
        }
        if (r < 0) throw std::runtime_error("zu_driver: " + path_ + " read fault (" + ff::errorText(r) + ")");
        if (packet_->stream_index == stream_) break;
        // Each packet read owns a reference that must be released before packet_ is reused.
        av_packet_unref(packet_.get());
      }
      maxPacket_ = std::max(maxPacket_, packet_->size);
    }
    const int s = avcodec_send_packet(codec_.get(), packet_.get());
    if (s == AVERROR(EAGAIN)) {
      // A second refusal in a row means no progress is possible; without this throw receive would
      // loop forever.
      if (packetHeld_)  // the decoder neither took the packet nor gave a frame in between
        throw std::runtime_error("zu_driver: " + path_ + " decoder takes no input and gives no output at frame " +
                                 std::to_string(delivered_));
      packetHeld_ = true;
      return;
    }
    packetHeld_ = false;
    // Released before the error check, so a refused packet does not stay in packet_.
    av_packet_unref(packet_.get());
    if (s < 0) throw std::runtime_error("zu_driver: " + path_ + " packet refused (" + ff::errorText(s) + ")");
  }

  // A held packet belongs to the old stream position and must not reach the decoder after a
  // rewind.
  void dropHeldPacket() {
    if (packetHeld_) av_packet_unref(packet_.get());
    packetHeld_ = false;
  }

  static std::string formatName(AVPixelFormat fmt) {
    const char* n = av_get_pix_fmt_name(fmt);
    return n ? n : "?";
  }

  void convertCanvas(const AVFrame* f, AVPixelFormat fmt, uint8_t* out) const {
    const size_t rowBytes = static_cast<size_t>(w_) * 3;
    if (fmt == AV_PIX_FMT_YUV420P) {
      for (int r = 0; r < h_; ++r) {
        // Each chroma row serves two luma rows: rows 0 and 1 use chroma row 0, rows 2 and 3 use
        // row 1. Rows are addressed through linesize because it may exceed the picture width
        // through padding, and the signed cast keeps a negative stride valid.
        simd::yuv420RowToRgb24(f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0],
                               f->data[1] + static_cast<ptrdiff_t>(r / 2) * f->linesize[1],
                               f->data[2] + static_cast<ptrdiff_t>(r / 2) * f->linesize[2], w_, 1,
                               out + static_cast<size_t>(r) * rowBytes);
      }
    } else if (fmt == AV_PIX_FMT_NV12) {
      for (int r = 0; r < h_; ++r) {
        // NV12 interleaves U and V in one plane, so V starts one byte after U and both advance by
        // 2; the planar case above advances by 1.
        const uint8_t* uv = f->data[1] + static_cast<ptrdiff_t>(r / 2) * f->linesize[1];
        simd::yuv420RowToRgb24(f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], uv, uv + 1, w_, 2,
                               out + static_cast<size_t>(r) * rowBytes);
      }
    } else {
      throw std::runtime_error("zu_driver: " + path_ + " decoded to " + formatName(fmt) +
                               ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — "
                               "refusing rather than pasting onto a different pixel domain");
    }
  }

  void convertPrior(const AVFrame* f, AVPixelFormat fmt, uint16_t* out) const {
    if (fmt != AV_PIX_FMT_YUV444P)
      throw std::runtime_error("zu_driver: " + path_ + " decoded to " + formatName(fmt) +
                               ", not the yuv444p a warp prior is authored in — a subsampled prior is a different "
                               "mouth, refusing");
    const size_t plane = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    uint16_t* outR = out;
    uint16_t* outG = out + plane;
    uint16_t* outB = out + 2 * plane;
    // The sums can leave 0..255, and the result indexes the 256-entry lut_. For instance Y 16 with
    // V 16 gives -179 for red, which becomes 0.
    auto clamp = [](int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    for (int r = 0; r < h_; ++r) {
      const uint8_t* ys = f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0];
      const uint8_t* us = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
      const uint8_t* vs = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
      const size_t row = static_cast<size_t>(r) * static_cast<size_t>(w_);
      for (int x = 0; x < w_; ++x) {
        // Fixed point with 16 fractional bits; adding 32768, one half, before the shift rounds to
        // nearest. Y 235 with U and V at 128 gives 76312 * 219 + 32768 = 16745096, shifted to 255,
        // while Y 16 gives 0. The sums stay far inside 32 bits.
        const int32_t yp = 76312 * (static_cast<int32_t>(ys[x]) - 16);
        const int32_t u = static_cast<int32_t>(us[x]) - 128;
        const int32_t v = static_cast<int32_t>(vs[x]) - 128;
        outR[row + x] = lut_[static_cast<size_t>(clamp((yp + 104600 * v + 32768) >> 16))];
        outG[row + x] = lut_[static_cast<size_t>(clamp((yp - 25672 * u - 53280 * v + 32768) >> 16))];
        outB[row + x] = lut_[static_cast<size_t>(clamp((yp + 132200 * u + 32768) >> 16))];
      }
    }
  }

  Mode mode_;
  std::string path_;
  int nt_, w_, h_;
  std::array<uint16_t, 256> lut_{};
  // Destroyed bottom-up: the frame, packet and decoder go before the container.
  ff::FormatPtr format_;
  ff::CodecPtr codec_;
  ff::PacketPtr packet_;
  ff::FramePtr frame_;
  int stream_ = -1;
  // The end of stream has been sent to the decoder; only a rewind or a reopen clears it.
  bool draining_ = false;
  bool packetHeld_ = false;  // packet_ was read but not yet taken by the decoder
  int delivered_ = 0;
  // Largest packet read so far, kept across reopening and used only by residentBytes.
  int maxPacket_ = 0;
  std::string name_;
  bool hwdecOff_ = false;
  // Receives the frames that seek decodes and throws away; allocated at the first forward skip.
  std::vector<uint8_t> scratch_;
};

}  // namespace

// The constructor opens the file at once, so an unreadable file or a wrong picture size throws
// here and not at the first frame.
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) {
  return std::make_unique<FfSource>(Mode::kCanvas, path, NT, W, H);
}

// The prior is square, so crop serves as both width and height.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop) {
  return std::make_unique<FfSource>(Mode::kPrior, path, NT, crop, crop);
}

}  // namespace zu::driver
