// Sequential reading of a driver video: the cursor's pull (decode thread, ring, lent frames)
// against a plain FFmpeg decode loop doing the same decode and RGB conversion on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/zu_driver.h"
#include "base/zu_ff_handles.h"
#include "driver/zu_yuv2rgb_simd.h"
#include "bench_ratio.h"

namespace {

constexpr int kW = 1280, kH = 720, kFrames = 120;

// A 720p H.264 clip made once per run with Debian's ffmpeg.
const std::string& clip() {
  static const std::string path = [] {
    const std::string p = "/tmp/zu_bench_driver_" + std::to_string(::getpid()) + ".mp4";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=" + std::to_string(kW) + "x" +
        std::to_string(kH) + ":r=25 -frames:v " + std::to_string(kFrames) +
        " -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p '" + p + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not make the benchmark clip: %s\n", cmd.c_str());
      std::exit(1);
    }
    return p;
  }();
  return path;
}

// Opens, decodes every frame and converts it to RGB24, as a host without the cursor would.
void BM_rawFfmpegDecodeLoop(benchmark::State& state) {
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  for (auto _ : state) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, clip().c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("open failed");
      return;
    }
    zu::ff::FormatPtr format(raw);
    avformat_find_stream_info(format.get(), nullptr);
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    zu::ff::CodecPtr ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), par);
    ctx->thread_count = 4;
    ctx->thread_type = FF_THREAD_FRAME;
    avcodec_open2(ctx.get(), codec, nullptr);
    zu::ff::PacketPtr packet(av_packet_alloc());
    zu::ff::FramePtr frame(av_frame_alloc());
    int frames = 0;
    auto drain = [&] {
      while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
        for (int r = 0; r < kH; ++r)
          zu::simd::yuv420RowToRgb24(frame->data[0] + r * frame->linesize[0],
                                     frame->data[1] + (r / 2) * frame->linesize[1],
                                     frame->data[2] + (r / 2) * frame->linesize[2], kW, 1, rgb.data() + size_t(r) * kW * 3);
        benchmark::DoNotOptimize(rgb.data());
        av_frame_unref(frame.get());
        ++frames;
      }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
      if (packet->stream_index == stream) avcodec_send_packet(ctx.get(), packet.get());
      av_packet_unref(packet.get());
      drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    if (frames != kFrames) state.SkipWithError("wrong frame count");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// Opens a cursor (look-ahead 2, history 11, as a context does) and pulls every frame once.
void BM_cursorSequentialPull(benchmark::State& state) {
  ::setenv("ZU_DRIVER_HWDEC", "0", 1);
  for (auto _ : state) {
    auto cursor = zu::DriverCursor::over(zu::driver::openMp4(clip(), kFrames, kW, kH), 2, 11);
    for (int k = 0; k < kFrames; ++k) {
      int index = -1;
      const uint8_t* frame = cursor->pull(&index);
      benchmark::DoNotOptimize(frame);
      if (index != k) state.SkipWithError("cursor out of order");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(BM_rawFfmpegDecodeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cursorSequentialPull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The "not attempted" line of every open would flood the report.
  std::freopen("/dev/null", "w", stderr);
  clip();  // made before any timing starts
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("720p sequential read", "BM_cursorSequentialPull", "BM_rawFfmpegDecodeLoop");
  std::remove(clip().c_str());
  benchmark::Shutdown();
  return 0;
}
