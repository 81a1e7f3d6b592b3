#include "zu_audio_in.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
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
// this share of it (and more than the slack short: lossy codecs count their priming) was cut off.
constexpr double kTruncatedShare = 0.95;
constexpr double kTruncatedSlackSeconds = 0.1;
// Declared durations beyond this are not trusted for reserving memory up front (ten hours).
constexpr double kMaxReservedSeconds = 36000;

uint32_t littleEndian32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The seconds a RIFF/WAVE file's "data" chunk declares, when that chunk reaches past the end of the
// file (FFmpeg quietly plays such a file to its end); 0 when the file is not cut short or is not a
// plain WAVE file.
double cutShortWavSeconds(const std::string& path, double* present) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  unsigned char head[12];
  double declared = 0;
  uint32_t byteRate = 0;
  if (std::fread(head, 1, 12, f) == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    std::fseek(f, 0, SEEK_END);
    const long fileSize = std::ftell(f);
    long at = 12;
    unsigned char chunk[16];
    while (at + 8 <= fileSize && std::fseek(f, at, SEEK_SET) == 0 && std::fread(chunk, 1, 8, f) == 8) {
      const uint32_t size = littleEndian32(chunk + 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && std::fread(chunk, 1, 16, f) == 16)
        byteRate = littleEndian32(chunk + 8);
      if (std::memcmp(chunk, "data", 4) == 0) {
        const long body = fileSize - (at + 8);
        if (byteRate > 0 && size != 0xFFFFFFFFu && size > 0 && long(size) > body) {
          declared = double(size) / byteRate;
          *present = double(body) / byteRate;
        }
        break;
      }
      at += 8 + long(size) + (size & 1);
    }
  }
  std::fclose(f);
  return declared;
}

class SpeechDecoder {
 public:
  SpeechDecoder(const std::string& path, SampleKind kind) : path_(path), kind_(kind) {}

  Speech run() {
    open();
    int r = 0;
    while ((r = av_read_frame(input_.get(), packet_.get())) >= 0) {
      if (packet_->stream_index == streamIndex_) {
        dropPartialSample(packet_.get());
        decode(packet_.get());
      }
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
    if (S_ISFIFO(st.st_mode)) fail("is a FIFO, not an audio file (the tool reads a file it can measure)");
    if (S_ISCHR(st.st_mode)) fail("is a character device, not an audio file");
    if (S_ISBLK(st.st_mode)) fail("is a block device, not an audio file");
    if (S_ISSOCK(st.st_mode)) fail("is a socket, not an audio file");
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
    reserveForDeclaredDuration();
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
    int r = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, &in, AVSampleFormat(f->format),
                                f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || raw == nullptr) fail("cannot set up the resampler (" + ff::errorText(r) + ")");
    resampler_.reset(raw);
    // The mixdown of several channels stays within full scale.
    r = av_opt_set_double(raw, "rematrix_maxval", 1.0, 0);
    if (r >= 0) r = swr_init(raw);
    if (r < 0) fail("cannot start the resampler (" + ff::errorText(r) + ")");
    resamplerRate_ = f->sample_rate;
    resamplerFormat_ = f->format;
    resamplerChannels_ = f->ch_layout.nb_channels;
  }

  // The samples are kept once, in the form the command asks for; an exact reservation from the
  // declared duration spares the copies of a growing array (a long file's peak memory would
  // otherwise be three times its samples).
  void reserveForDeclaredDuration() {
    if (declaredSeconds_ <= 0 || declaredSeconds_ > kMaxReservedSeconds) return;
    const size_t n = size_t(declaredSeconds_ * kSpeechRate * 1.001) + kSpeechRate / 10;
    if (kind_ == SampleKind::S16) speech_.s16.reserve(n);
    else speech_.f32.reserve(n);
  }

  // PCM data that ends in part of a sample (a WAV file with one odd byte) holds no sample in that
  // part: FFmpeg's own tools drop it, and so does the tool. Only the stream's end may be cut so.
  void dropPartialSample(AVPacket* pkt) {
    if (trailingPartialSample_) fail("is damaged (audio data after a partial sample)");
    const int align = codec_->block_align;
    if (align <= 0 || av_get_bits_per_sample(codec_->codec_id) <= 0 || pkt->size % align == 0) return;
    pkt->size -= pkt->size % align;
    trailingPartialSample_ = true;
  }

  void decode(const AVPacket* pkt) {
    if (pkt != nullptr && pkt->size == 0) return;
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

  // Appends the resampled samples of n input samples (in == null drains the resampler): samples
  // that are not finite numbers are refused, samples beyond full scale are clipped and counted,
  // and the 16-bit form is rounded from the clipped value.
  void convert(const uint8_t** in, int n) {
    if (!resampler_) return;
    const int room = swr_get_out_samples(resampler_.get(), n);
    if (room < 0) fail("resampler (" + ff::errorText(room) + ")");
    if (room == 0) return;
    scratch_.resize(size_t(room));
    uint8_t* out = reinterpret_cast<uint8_t*>(scratch_.data());
    const int got = swr_convert(resampler_.get(), &out, room, in, n);
    if (got < 0) fail("resampler (" + ff::errorText(got) + ")");
    for (int i = 0; i < got; ++i) {
      float& x = scratch_[size_t(i)];
      if (!std::isfinite(x)) {
        char at[64];
        std::snprintf(at, sizeof at, "%.3f s", double(speech_.samples() + size_t(i)) / kSpeechRate);
        fail(std::string("holds a sample that is not a finite number (") + (std::isnan(x) ? "nan" : "inf") + ") at " +
             at + " — refusing it");
      }
      if (x > 1.0f || x < -1.0f) {
        speech_.peak = std::max(speech_.peak, std::fabs(x));
        ++speech_.clipped;
        x = std::clamp(x, -1.0f, 1.0f);
      }
    }
    if (kind_ == SampleKind::S16) {
      for (int i = 0; i < got; ++i)
        speech_.s16.push_back(int16_t(std::lrint(std::clamp(scratch_[size_t(i)] * 32768.0f, -32768.0f, 32767.0f))));
    } else {
      speech_.f32.insert(speech_.f32.end(), scratch_.begin(), scratch_.begin() + got);
    }
  }

  void checkComplete() const {
    double present = 0;
    if (const double declared = cutShortWavSeconds(path_, &present); declared > 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "is truncated: its header declares %.3f s but only %.3f s of audio are present",
                    declared, present);
      fail(buf);
    }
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
  bool trailingPartialSample_ = false;
  std::vector<float> scratch_;
  Speech speech_;
};

}  // namespace

Speech readSpeech(const std::string& path, SampleKind kind) {
  Speech s = SpeechDecoder(path, kind).run();
  if (s.clipped > 0)
    std::fprintf(stderr, "zu: warning: %s: %zu samples lie beyond full scale (peak %g); clipped to [-1, 1]\n",
                 path.c_str(), s.clipped, double(s.peak));
  return s;
}

}  // namespace zu::tool
