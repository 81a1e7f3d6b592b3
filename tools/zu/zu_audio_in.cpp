#include "zu_audio_in.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "zu_ff.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zu::tool {
namespace {

// The container may state a duration its data does not reach; a file that decodes to less than
// this share of it (and more than a frame short) was cut off.
constexpr double kTruncatedShare = 0.98;
constexpr double kTruncatedSlackSeconds = 0.04;

class SpeechDecoder {
 public:
  SpeechDecoder(const std::string& path, SampleKind kind) : path_(path), kind_(kind) {}

  Speech run() {
    open();
    int r = 0;
    while ((r = av_read_frame(input_.get(), packet_.get())) >= 0) {
      if (packet_->stream_index == streamIndex_) decode(packet_.get());
      av_packet_unref(packet_.get());
    }
    if (r != AVERROR_EOF) fail("is damaged (" + ff::errorText(r) + ")");
    decode(nullptr);
    convert(nullptr, 0);
    if (speech_.samples() == 0) fail("holds no audio samples");
    checkComplete();
    return std::move(speech_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(path_ + ": " + what); }

  void open() {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) fail(std::string("cannot open (") + std::strerror(errno) + ")");
    if (S_ISDIR(st.st_mode)) fail("is a directory, not an audio file");
    if (st.st_size == 0) fail("is empty (0 bytes)");
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
    if (r < 0) fail("is not a media file FFmpeg can read (" + ff::errorText(r) + ")");
    input_.reset(raw);
    r = avformat_find_stream_info(raw, nullptr);
    if (r < 0) fail("cannot read its streams (" + ff::errorText(r) + ")");
    const AVCodec* dec = nullptr;
    streamIndex_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
    if (streamIndex_ < 0 || dec == nullptr) fail("has no audio stream FFmpeg can decode");
    const AVStream* st0 = raw->streams[streamIndex_];
    codec_.reset(ff::allocated(avcodec_alloc_context3(dec), path_ + ": decoder"));
    r = avcodec_parameters_to_context(codec_.get(), st0->codecpar);
    if (r < 0) fail("decoder parameters (" + ff::errorText(r) + ")");
    r = avcodec_open2(codec_.get(), dec, nullptr);
    if (r < 0) fail("cannot open the " + std::string(dec->name) + " decoder (" + ff::errorText(r) + ")");
    if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0) fail("audio stream has no rate or channels");
    speech_.sourceRate = codec_->sample_rate;
    speech_.sourceChannels = codec_->ch_layout.nb_channels;
    speech_.sourceCodec = dec->name;
    if (st0->duration != AV_NOPTS_VALUE && st0->duration > 0)
      declaredSeconds_ = double(st0->duration) * av_q2d(st0->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0 &&
             raw->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
      declaredSeconds_ = double(raw->duration) / AV_TIME_BASE;
    if (raw->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) declaredSeconds_ = 0;
    packet_.reset(ff::allocated(av_packet_alloc(), path_ + ": packet"));
    frame_.reset(ff::allocated(av_frame_alloc(), path_ + ": frame"));
  }

  void openResampler(const AVFrame* f) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout in{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0)
      av_channel_layout_default(&in, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 1);
    else if (av_channel_layout_copy(&in, &f->ch_layout) < 0)
      fail("channel layout: out of memory");
    SwrContext* raw = nullptr;
    const AVSampleFormat out = kind_ == SampleKind::Float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
    int r = swr_alloc_set_opts2(&raw, &mono, out, kSpeechRate, &in, AVSampleFormat(f->format), f->sample_rate, 0,
                                nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || raw == nullptr) fail("cannot set up the resampler (" + ff::errorText(r) + ")");
    resampler_.reset(raw);
    r = swr_init(raw);
    if (r < 0) fail("cannot start the resampler (" + ff::errorText(r) + ")");
    resamplerRate_ = f->sample_rate;
    resamplerFormat_ = f->format;
    resamplerChannels_ = f->ch_layout.nb_channels;
  }

  void decode(const AVPacket* pkt) {
    int r = avcodec_send_packet(codec_.get(), pkt);
    if (r < 0 && r != AVERROR_EOF) fail("is damaged (" + ff::errorText(r) + ")");
    for (;;) {
      r = avcodec_receive_frame(codec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("is damaged (" + ff::errorText(r) + ")");
      const AVFrame* f = frame_.get();
      if (!resampler_) openResampler(f);
      else if (f->sample_rate != resamplerRate_ || f->format != resamplerFormat_ ||
               f->ch_layout.nb_channels != resamplerChannels_)
        fail("changes its sample rate, format or channel count mid-stream");
      convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
      av_frame_unref(frame_.get());
    }
  }

  // Appends the resampled samples of n input samples (in == null drains the resampler).
  void convert(const uint8_t** in, int n) {
    if (!resampler_) return;
    const int room = swr_get_out_samples(resampler_.get(), n);
    if (room < 0) fail("resampler (" + ff::errorText(room) + ")");
    if (room == 0) return;
    uint8_t* out = nullptr;
    size_t old = 0;
    if (kind_ == SampleKind::Float) {
      old = speech_.f32.size();
      speech_.f32.resize(old + size_t(room));
      out = reinterpret_cast<uint8_t*>(speech_.f32.data() + old);
    } else {
      old = speech_.s16.size();
      speech_.s16.resize(old + size_t(room));
      out = reinterpret_cast<uint8_t*>(speech_.s16.data() + old);
    }
    const int got = swr_convert(resampler_.get(), &out, room, in, n);
    if (got < 0) fail("resampler (" + ff::errorText(got) + ")");
    if (kind_ == SampleKind::Float) speech_.f32.resize(old + size_t(got));
    else speech_.s16.resize(old + size_t(got));
  }

  void checkComplete() const {
    if (declaredSeconds_ <= 0) return;
    const double got = speech_.seconds();
    if (got < declaredSeconds_ * kTruncatedShare && declaredSeconds_ - got > kTruncatedSlackSeconds) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "is truncated: its header declares %.3f s but only %.3f s of audio decode",
                    declaredSeconds_, got);
      fail(buf);
    }
  }

  std::string path_;
  SampleKind kind_;
  ff::InputPtr input_;
  ff::CodecPtr codec_;
  ff::PacketPtr packet_;
  ff::FramePtr frame_;
  ff::ResamplerPtr resampler_;
  int resamplerRate_ = 0, resamplerFormat_ = -1, resamplerChannels_ = 0;
  int streamIndex_ = -1;
  double declaredSeconds_ = 0;
  Speech speech_;
};

}  // namespace

Speech readSpeech(const std::string& path, SampleKind kind) { return SpeechDecoder(path, kind).run(); }

}  // namespace zu::tool
