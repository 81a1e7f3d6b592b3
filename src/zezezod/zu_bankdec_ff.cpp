/*
 * Decodes a video track held in memory into one block of n packed rgb24 pictures, ordered by
 * track_order instead of by their place in the track. FFmpeg reads the block through two callbacks
 * over a MemoryReader; packets then go to the decoder, and finished frames through a scaler
 * straight into their place in the result. A mismatch in size, pixel format, order or frame count
 * throws, so a caller gets a complete block or none.
 */
#include "zezezod/zu_bankdec_ff.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/zu_ff_handles.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace zu::tessera {
namespace {

// Used for both the allocation and the size told to avio_alloc_context; the two must agree.
constexpr int kIoBufferBytes = 65536;

// Read position over the caller's block, for FFmpeg's custom I/O callbacks.
struct MemoryReader {
  // Borrowed, not copied: the caller's block has to outlive the decode. pos stays within 0 and
  // size.
  const uint8_t* base;
  int64_t size;
  int64_t pos;
};

// Hands out at most what is left, so reads may be short: with 100000 bytes and len 65536 the calls
// return 65536, then 34464, then AVERROR_EOF. The end must be that code, since FFmpeg does not
// take 0 as end of file.
int readMemory(void* opaque, uint8_t* buf, int len) {
  auto* r = static_cast<MemoryReader*>(opaque);
  if (r->pos >= r->size) return AVERROR_EOF;
  const int64_t count = std::min<int64_t>(r->size - r->pos, len);
  std::memcpy(buf, r->base + r->pos, static_cast<size_t>(count));
  r->pos += count;
  return static_cast<int>(count);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(opaque);
  // A size query, not a move: pos must stay where it is.
  if (whence & AVSEEK_SIZE) return r->size;
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = r->pos + offset; break;
    case SEEK_END: target = r->size + offset; break;
    default: return -1;
  }
  // Seeking exactly to size is allowed, and the next read then reports the end. A refused seek
  // leaves pos untouched.
  if (target < 0 || target > r->size) return -1;
  r->pos = target;
  return target;
}

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Checks track_order is a permutation of [0, n) before any packet is read.
void checkPermutation(const std::vector<int>& order, int n) {
  // The caller has already matched the entry count to n, so being in range and free of duplicates
  // is enough: {2, 0, 1} passes, {0, 0, 1} fails at its second entry.
  std::vector<uint8_t> seen(static_cast<size_t>(n), 0);
  for (int d : order) {
    if (d < 0 || d >= n) refuse("reference bank track_order is out of range — refusing to serve");
    if (seen[static_cast<size_t>(d)]) refuse("reference bank track_order is not a permutation — refusing to serve");
    seen[static_cast<size_t>(d)] = 1;
  }
}

}  // namespace

// Cheap checks on the arguments come first, then the container, the stream size and the decoder,
// and only then is the output allocated. The smart pointers release what was opened when any
// refusal throws.
std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int h, int w,
                                     const std::vector<int>& track_order) {
  if (!data || size == 0) refuse("reference bank track is empty — refusing to serve");
  if (n <= 0 || h <= 0 || w <= 0) refuse("reference bank geometry is not positive — refusing to serve");
  if (track_order.size() != static_cast<size_t>(n))
    refuse("reference bank sidecar track_order has " + std::to_string(track_order.size()) + " entries, expected " +
           std::to_string(n) + " — sidecar/track mismatch, refusing to serve");

  // Declared in release order: the container closes before its I/O context goes.
  MemoryReader reader{data, static_cast<int64_t>(size), 0};
  // Has to come from av_malloc, because libavformat may free or replace this buffer itself. Until
  // the I/O context exists the smart pointer still owns it, so a failed avio_alloc_context does
  // not leak it.
  ff::AvBufferPtr buffer(static_cast<uint8_t*>(av_malloc(kIoBufferBytes)));
  if (!buffer) refuse("reference bank decode: out of memory");
  ff::IoPtr io(avio_alloc_context(buffer.get(), kIoBufferBytes, 0, &reader, &readMemory, nullptr, &seekMemory));
  if (!io) refuse("reference bank decode: avio_alloc_context failed");
  buffer.release();  // the I/O context owns it now

  ff::FormatPtr format(avformat_alloc_context());
  if (!format) refuse("reference bank decode: avformat_alloc_context failed");
  // With pb set and no URL given, the open below reads through the callbacks. It must be set
  // before avformat_open_input.
  format->pb = io.get();
  // Ownership is given up for the call, since a failed open frees the context and the smart
  // pointer would free it a second time. On success reset takes it back.
  AVFormatContext* raw = format.release();
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0)  // frees raw on failure
    refuse("reference bank track is not a readable container — refusing to serve");
  format.reset(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0)
    refuse("reference bank track carries no stream info — refusing to serve");

  // The first video stream wins; packets of other streams are skipped in the read loop.
  int stream = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      stream = static_cast<int>(i);
      break;
    }
  }
  if (stream < 0) refuse("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = format->streams[stream]->codecpar;
  if (par->width != w || par->height != h)
    refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
           ", the geometry stamp says " + std::to_string(w) + "x" + std::to_string(h) +
           " — geometry mismatch, refusing to serve");

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    refuse("no decoder for the reference bank track — this build must carry the h264 decoder (see "
           "build_ffmpeg_android.sh); refusing to serve");
  ff::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(decoder.get(), par) < 0)
    refuse("reference bank decode: avcodec_parameters_to_context failed");
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
    refuse("reference bank decode: could not open the decoder — refusing to serve");
  ff::PacketPtr packet(av_packet_alloc());
  ff::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) refuse("reference bank decode: out of memory");

  // Bytes of one picture: h = 64 and w = 48 give 9216. Widening before the multiplication keeps
  // large geometries from overflowing int.
  const size_t band = static_cast<size_t>(h) * static_cast<size_t>(w) * 3;
  std::vector<uint8_t> out(static_cast<size_t>(n) * band, 0);
  checkPermutation(track_order, n);

  // Created at the first decoded frame, when the actual pixel format is known, and reused for the
  // rest. It converts at equal size, so only the format changes.
  ff::ScalerPtr scaler;
  AVPixelFormat scalerFormat = AV_PIX_FMT_NONE;
  // Counts converted frames in decoder output order and doubles as the index into track_order.
  int k = 0;
  // Takes every frame the decoder has ready; a decoder fault is reported as such.
  auto receiveAll = [&] {
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      // EAGAIN means the decoder wants another packet, EOF that it has been fully drained; neither
      // is an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0)
        refuse("reference bank track failed to decode after frame " + std::to_string(k) + " (" + ff::errorText(r) +
               ") — corrupt track, refusing to serve");
      // The scaler and the destination band are laid out for w by h, so a frame of another size
      // must not reach sws_scale.
      if (frame->width != w || frame->height != h)
        refuse("reference bank frame changed size mid-track — refusing to serve");
      const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
      if (!scaler) {
        scaler.reset(sws_getContext(w, h, format, w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler) refuse("reference bank decode: no rgb24 conversion — refusing to serve");
        scalerFormat = format;
      } else if (format != scalerFormat) {
        const char* was = av_get_pix_fmt_name(scalerFormat);
        const char* now = av_get_pix_fmt_name(format);
        refuse("reference bank frame " + std::to_string(k) + " changed pixel format from " + (was ? was : "?") +
               " to " + (now ? now : "?") + " mid-track — refusing to serve");
      }
      // Must stand before the lookup below: with n = 3 a fourth frame arrives with k = 3, one past
      // the end of track_order.
      if (k >= n)
        refuse("bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to "
               "serve");
      // Places frame k at its final position. With track_order {2, 0, 1} and 9216-byte bands, the
      // first decoded frame starts at byte 18432. checkPermutation has already proved the index in
      // range.
      uint8_t* dst[4] = {out.data() + static_cast<size_t>(track_order[static_cast<size_t>(k)]) * band, nullptr,
                         nullptr, nullptr};
      // Rows are packed without padding, which is what makes a band exactly h * w * 3 bytes.
      const int dstStride[4] = {w * 3, 0, 0, 0};
      const int rows = sws_scale(scaler.get(), frame->data, frame->linesize, 0, h, dst, dstStride);
      av_frame_unref(frame.get());
      if (rows != h)
        refuse("reference bank frame " + std::to_string(k) + " did not convert to rgb24 (" + std::to_string(rows) +
               " of " + std::to_string(h) + " rows) — refusing to serve");
      k += 1;
    }
  };
  // Sends a packet (null: the end of the track), receiving first whenever the decoder asks.
  auto send = [&](const AVPacket* p) {
    int s = avcodec_send_packet(decoder.get(), p);
    // The decoder took nothing because its output is waiting, so the same packet is sent again
    // once that is collected. A second EAGAIN falls through to the refusal below.
    if (s == AVERROR(EAGAIN)) {
      receiveAll();
      s = avcodec_send_packet(decoder.get(), p);
    }
    // EOF in answer to the null packet only says that draining had already begun, so it is
    // tolerated.
    if (s < 0 && !(p == nullptr && s == AVERROR_EOF))
      refuse("reference bank track packet after frame " + std::to_string(k) + " was refused by the decoder (" +
             ff::errorText(s) + ") — corrupt track, refusing to serve");
  };
  for (;;) {
    const int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) {
      // Decoders may hold frames back for reordering. The null packet makes them give those up;
      // without it the last pictures could be missing and the final count would fall short.
      send(nullptr);
      receiveAll();
      break;
    }
    if (r < 0)
      refuse("reference bank track could not be read after frame " + std::to_string(k) + " (" + ff::errorText(r) +
             ") — corrupt track, refusing to serve");
    if (packet->stream_index == stream) send(packet.get());  // the packet's owner frees it on a refusal
    // The packet is reused by the next av_read_frame, so its data reference must be dropped first,
    // including for packets of other streams.
    av_packet_unref(packet.get());
    receiveAll();
  }
  // Surplus frames were refused earlier, so this catches a short track, whose unfilled bands would
  // still be zero. Reaching n with a permutation means each band was written exactly once.
  if (k != n)
    refuse("bank track decoded to " + std::to_string(k) + " frames, expected " + std::to_string(n) +
           " — geometry/N mismatch, refusing to serve");
  return out;
}

std::string bankDecoderBuild() { return ff::libavcodecBuild(); }

}  // namespace zu::tessera
