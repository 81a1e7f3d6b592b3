/*
 * Encodes raw RGB or RGBA pictures as H.264 and, when asked, speech as AAC, and muxes both into
 * one mp4. The constructor opens the encoders before it writes the header, because the muxer needs
 * their stream parameters by then. Each writeFrame converts and sends one picture, then passes its
 * sound through a resampler and a queue that cuts it into whole AAC frames. finish() flushes what
 * the encoders still hold, writes the trailer and commits the pending file; nothing else commits
 * it.
 */
#include "zu_mp4_writer.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "zu_audio_in.h"
#include "zu_ff.h"
#include "zu_pending_file.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zu::tool {
namespace {

constexpr int kAudioRate = 48000;  // what players expect of AAC in mp4
constexpr int kAudioBitRate = 96000;

void check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error("mp4 writer: " + what + ": " + ff::errorText(code));
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct Mp4Writer::Impl {
  // Declared first so that it is destroyed last: by then output has closed its handle on the
  // temporary path.
  PendingFile file;
  Mp4Format fmt;
  ff::OutputPtr output;
  // Video.
  ff::CodecPtr video;
  ff::FramePtr picture;
  ff::ScalerPtr scaler;
  AVStream* videoStream = nullptr;
  // Counts frames, while audioPts counts samples at 48 kHz. At 25 fps, two seconds are 50 here and
  // 96000 there.
  int64_t videoPts = 0;
  // Audio.
  ff::CodecPtr audio;
  ff::FramePtr sound;
  ff::ResamplerPtr resampler;
  ff::AudioFifoPtr fifo;
  AVStream* audioStream = nullptr;
  int64_t audioPts = 0;
  std::vector<float> silence, resampled;
  ff::PacketPtr packet;
  bool finished = false;
  double encodeSeconds = 0;

  explicit Impl(const std::string& path) : file(path) {}

  void openVideo() {
    const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
    // libx264 is preferred because the crf and preset options below are its own; any other H.264
    // encoder is the fallback.
    if (enc == nullptr) enc = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (enc == nullptr) throw std::runtime_error("mp4 writer: this FFmpeg has no H.264 encoder");
    videoStream = ff::allocated(avformat_new_stream(output.get(), nullptr), "mp4 writer: video stream");
    video.reset(ff::allocated(avcodec_alloc_context3(enc), "mp4 writer: video encoder"));
    AVCodecContext* c = video.get();
    c->width = fmt.width;
    c->height = fmt.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, fmt.fps};
    c->framerate = AVRational{fmt.fps, 1};
    // At most two seconds between keyframes, 50 frames at 25 fps, which bounds how far a player
    // must decode after a seek.
    c->gop_size = fmt.fps * 2;
    // mp4 keeps the codec's parameter sets in the file header and not in the stream. The flag has
    // to be set before the encoder is opened.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "crf", "18", 0);
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    check(avcodec_open2(c, enc, nullptr), "open the H.264 encoder");
    check(avcodec_parameters_from_context(videoStream->codecpar, c), "video stream parameters");
    videoStream->time_base = c->time_base;
    picture.reset(ff::allocated(av_frame_alloc(), "mp4 writer: video frame"));
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = fmt.width;
    picture->height = fmt.height;
    check(av_frame_get_buffer(picture.get(), 0), "video frame buffer");
    const AVPixelFormat src = fmt.pixels == PixelLayout::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    scaler.reset(sws_getContext(fmt.width, fmt.height, src, fmt.width, fmt.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                nullptr, nullptr, nullptr));
    if (!scaler) throw std::runtime_error("mp4 writer: no RGB -> YUV 4:2:0 converter");
  }

  void openAudio() {
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (enc == nullptr) throw std::runtime_error("mp4 writer: this FFmpeg has no AAC encoder");
    audioStream = ff::allocated(avformat_new_stream(output.get(), nullptr), "mp4 writer: audio stream");
    audio.reset(ff::allocated(avcodec_alloc_context3(enc), "mp4 writer: audio encoder"));
    AVCodecContext* c = audio.get();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    check(av_channel_layout_copy(&c->ch_layout, &mono), "audio channel layout");
    c->sample_rate = kAudioRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = kAudioBitRate;
    c->time_base = AVRational{1, kAudioRate};
    if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(c, enc, nullptr), "open the AAC encoder");
    check(avcodec_parameters_from_context(audioStream->codecpar, c), "audio stream parameters");
    audioStream->time_base = c->time_base;
    SwrContext* raw = nullptr;
    check(swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLTP, kAudioRate, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, 0,
                              nullptr),
          "audio resampler");
    // Owned before swr_init runs, so a failure there still frees it.
    resampler.reset(ff::allocated(raw, "mp4 writer: audio resampler"));
    check(swr_init(raw), "audio resampler");
    fifo.reset(ff::allocated(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, kAudioRate), "mp4 writer: audio queue"));
    sound.reset(ff::allocated(av_frame_alloc(), "mp4 writer: audio frame"));
    // An encoder that reports no fixed frame size gets 1024. addSpeech applies the same rule and
    // must stay in step with it, since this buffer is sized by it.
    const int frameSize = c->frame_size > 0 ? c->frame_size : 1024;
    sound->format = AV_SAMPLE_FMT_FLTP;
    sound->sample_rate = kAudioRate;
    sound->nb_samples = frameSize;
    check(av_channel_layout_copy(&sound->ch_layout, &mono), "audio frame layout");
    check(av_frame_get_buffer(sound.get(), 0), "audio frame buffer");
    silence.assign(size_t(kSpeechRate / fmt.fps), 0.0f);
  }

  // Takes every packet the encoder has ready. EAGAIN means it wants more input first; end of
  // stream is a normal finish only while flushing and an error otherwise.
  void drain(AVCodecContext* c, AVStream* st, bool flushing) {
    for (;;) {
      const int r = avcodec_receive_packet(c, packet.get());
      if (r == AVERROR(EAGAIN) || (flushing && r == AVERROR_EOF)) return;
      check(r, "encode");
      // A video frame lasts one tick of the frame rate; the encoder leaves the duration 0, and the
      // muxer would then end the track, and its edit list, at the last frame's start.
      if (st == videoStream && packet->duration == 0) packet->duration = 1;
      // The muxer may replace a stream's time base when it writes the header. With 1/25 in the
      // encoder and 1/12800 in the stream, frame 3 becomes 1536.
      av_packet_rescale_ts(packet.get(), c->time_base, st->time_base);
      packet->stream_index = st->index;
      check(av_interleaved_write_frame(output.get(), packet.get()), "write packet");
    }
  }

  void encodeSound(int n) {
    // The encoder may still hold a reference to the last frame's buffer, which must not be
    // overwritten.
    check(av_frame_make_writable(sound.get()), "audio frame");
    sound->nb_samples = n;
    if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(sound->data), n) != n)
      throw std::runtime_error("mp4 writer: audio queue read short");
    sound->pts = audioPts;
    audioPts += n;
    check(avcodec_send_frame(audio.get(), sound.get()), "encode audio");
    drain(audio.get(), audioStream, false);
  }

  // Resamples n speech samples (null: drain the resampler) and encodes every whole AAC frame.
  void addSpeech(const float* speech, int n) {
    // An upper bound that includes samples the resampler still holds from earlier calls; the real
    // count is what swr_convert returns.
    const int room = swr_get_out_samples(resampler.get(), n);
    check(room, "audio resampler");
    // The extra element keeps data() non-null even when the bound is 0.
    resampled.resize(size_t(room) + 1);
    uint8_t* out = reinterpret_cast<uint8_t*>(resampled.data());
    const uint8_t* in = reinterpret_cast<const uint8_t*>(speech);
    const int got = swr_convert(resampler.get(), &out, room, speech ? &in : nullptr, speech ? n : 0);
    check(got, "audio resampler");
    void* planes[1] = {resampled.data()};
    if (got > 0 && av_audio_fifo_write(fifo.get(), planes, got) != got)
      throw std::runtime_error("mp4 writer: audio queue: out of memory");
    // The rest waits for the next call: 640 samples at 16 kHz become about 1920 at 48 kHz, so with
    // 1024 a frame one is encoded and about 896 stay queued.
    const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
    while (av_audio_fifo_size(fifo.get()) >= frameSize) encodeSound(frameSize);
  }
};

Mp4Writer::Mp4Writer(const std::string& path, const Mp4Format& format) : impl_(std::make_unique<Impl>(path)) {
  Impl& s = *impl_;
  s.fmt = format;
  if (format.width <= 0 || format.height <= 0 || format.width % 2 || format.height % 2)
    throw std::runtime_error("mp4 writer: H.264 4:2:0 needs even frame sizes, got " + std::to_string(format.width) +
                             "x" + std::to_string(format.height));
  // With sound, each frame needs a whole number of speech samples: 25 fps gives 640, while 30
  // leaves a remainder of 10 and is refused. Without sound, any positive rate will do.
  if (format.fps <= 0 || (format.withAudio && kSpeechRate % format.fps))
    throw std::runtime_error("mp4 writer: " + std::to_string(format.fps) + " fps does not divide 16 kHz speech");
  AVFormatContext* fmt = nullptr;
  check(avformat_alloc_output_context2(&fmt, nullptr, "mp4", s.file.tempPath().c_str()), "output " + path);
  s.output.reset(ff::allocated(fmt, "mp4 writer: output"));
  s.openVideo();
  if (format.withAudio) s.openAudio();
  s.packet.reset(ff::allocated(av_packet_alloc(), "mp4 writer: packet"));
  check(avio_open(&fmt->pb, s.file.tempPath().c_str(), AVIO_FLAG_WRITE), "open " + s.file.tempPath());
  check(avformat_write_header(fmt, nullptr), "header");
}

Mp4Writer::~Mp4Writer() = default;

int Mp4Writer::samplesPerFrame() const { return kSpeechRate / impl_->fmt.fps; }

double Mp4Writer::encodeSeconds() const { return impl_->encodeSeconds; }

void Mp4Writer::writeFrame(const uint8_t* pixels, const float* speech, int n) {
  Impl& s = *impl_;
  if (s.finished) throw std::runtime_error("mp4 writer: frame after finish");
  const auto t0 = Clock::now();
  // The encoder may keep earlier pictures for reordering, so the shared frame gets a fresh buffer
  // if its old one is still in use.
  check(av_frame_make_writable(s.picture.get()), "video frame");
  const uint8_t* src[1] = {pixels};
  const int stride[1] = {s.fmt.width * (s.fmt.pixels == PixelLayout::Rgba ? 4 : 3)};
  sws_scale(s.scaler.get(), src, stride, 0, s.fmt.height, s.picture->data, s.picture->linesize);
  s.picture->pts = s.videoPts++;
  check(avcodec_send_frame(s.video.get(), s.picture.get()), "encode video");
  s.drain(s.video.get(), s.videoStream, false);
  if (s.audio) {
    const int per = samplesPerFrame();
    if (n < 0 || n > per) throw std::runtime_error("mp4 writer: a frame carries at most " + std::to_string(per) + " samples");
    // A frame without speech still adds its full share of silence; otherwise later sound would
    // move ahead of the pictures.
    if (speech == nullptr || n == 0) s.addSpeech(s.silence.data(), per);
    else s.addSpeech(speech, n);
  }
  s.encodeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
}

void Mp4Writer::finish() {
  Impl& s = *impl_;
  if (s.finished) return;
  const auto t0 = Clock::now();
  // Set before the flush, so after a failure a second finish() returns at once and writeFrame
  // refuses more frames.
  s.finished = true;
  check(avcodec_send_frame(s.video.get(), nullptr), "flush video");
  s.drain(s.video.get(), s.videoStream, true);
  if (s.audio) {
    // The order matters: the resampler's tail goes into the queue first, then the queue's
    // remainder goes out as a last, possibly short AAC frame, and only then is the encoder told
    // that the stream ends.
    s.addSpeech(nullptr, 0);
    if (const int rest = av_audio_fifo_size(s.fifo.get()); rest > 0) s.encodeSound(rest);
    check(avcodec_send_frame(s.audio.get(), nullptr), "flush audio");
    s.drain(s.audio.get(), s.audioStream, true);
  }
  check(av_write_trailer(s.output.get()), "trailer");
  // Closed before the commit, so buffered bytes are written out and a failed close leaves the file
  // uncommitted.
  check(avio_closep(&s.output->pb), "close " + s.file.tempPath());
  s.file.commit();
  s.encodeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace zu::tool
