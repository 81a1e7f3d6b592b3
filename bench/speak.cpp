// zu speak end to end: the real-time factor of turning a speech file into an mp4 with sound,
// and the share of each stage measured alone in the same run -- decoding the file to 16 kHz
// (libavformat + libswresample), the offline stream (FCA deltas, render and paste), and the mp4
// writer (RGB to YUV, H.264, AAC, muxing). The stages overlap nowhere in zu speak (the stream's
// callback encodes on the calling thread), so the end-to-end time is close to their sum.
// Kit bundle: crop 256, 640 x 480, FCA networks (the demo bundle's shape); speech: 2 s of a
// 440 Hz tone written by the ffmpeg program as a 22.05 kHz WAV (so it is resampled).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench_kit.h"
#include "bench_ratio.h"
#include "zu/zu.h"
#include "zu_audio_in.h"
#include "zu_mp4_writer.h"

namespace {

constexpr double kSeconds = 2.0;

bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

const std::string kDir = "/tmp/zu_bench_speak_kit";

void prepare() {
  const std::string kit = zu_bench::kitPython() + "bundlekit.py ";
  if (!run("rm -rf " + kDir) ||
      !run(kit + kDir + "/bundle --nt 12 --crop 256 --frames 8 --width 640 --height 480 --fca") ||
      !run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=" + std::to_string(kSeconds) +
           " " + kDir + "/speech.wav")) {
    std::fprintf(stderr, "bench_speak: the bundle kit or ffmpeg failed\n");
    std::exit(1);
  }
}

zu_stream* openStream() {
  zu_stream* s = zu_stream_create((kDir + "/bundle").c_str(), (kDir + "/bundle/fca_encoder.onnx").c_str(), 0, 0, 1.0f);
  if (s == nullptr) {
    std::fprintf(stderr, "bench_speak: %s\n", zu_stream_last_error());
    std::exit(1);
  }
  return s;
}

struct Writing {
  zu::tool::Mp4Writer* writer;
  const std::vector<float>* speech;
};

int writeFrame(void* user, int index, const uint8_t* rgb, int, int) {
  auto& w = *static_cast<Writing*>(user);
  const size_t first = size_t(index) * 640;
  const int n = first >= w.speech->size() ? 0 : int(std::min<size_t>(640, w.speech->size() - first));
  w.writer->writeFrame(rgb, n ? w.speech->data() + first : nullptr, n);
  return 0;
}

void BM_SpeakEndToEnd(benchmark::State& state) {
  zu_stream* s = openStream();
  for (auto _ : state) {
    const auto speech = zu::tool::readSpeech(kDir + "/speech.wav", zu::tool::SampleKind::Float);
    zu::tool::Mp4Writer writer(kDir + "/out.mp4", {zu_stream_width(s), zu_stream_height(s), 25,
                                                   zu::tool::PixelLayout::Rgb24, true});
    Writing w{&writer, &speech.f32};
    if (zu_stream_run(s, speech.f32.data(), int(speech.f32.size()), writeFrame, &w) < 1) state.SkipWithError("run");
    writer.finish();
  }
  zu_stream_destroy(s);
}

void BM_SpeakDecode(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zu::tool::readSpeech(kDir + "/speech.wav", zu::tool::SampleKind::Float).f32.data());
}

void BM_SpeakStream(benchmark::State& state) {
  zu_stream* s = openStream();
  const auto speech = zu::tool::readSpeech(kDir + "/speech.wav", zu::tool::SampleKind::Float);
  for (auto _ : state)
    if (zu_stream_run(s, speech.f32.data(), int(speech.f32.size()), nullptr, nullptr) < 1) state.SkipWithError("run");
  zu_stream_destroy(s);
}

int keepFrame(void* user, int, const uint8_t* rgb, int w, int h) {
  auto& frames = *static_cast<std::vector<std::vector<uint8_t>>*>(user);
  frames.emplace_back(rgb, rgb + size_t(w) * h * 3);
  return 0;
}

// The frames the stream delivers for the speech (kept once), and the speech, through the writer.
void BM_SpeakEncode(benchmark::State& state) {
  const auto speech = zu::tool::readSpeech(kDir + "/speech.wav", zu::tool::SampleKind::Float);
  std::vector<std::vector<uint8_t>> frames;
  zu_stream* s = openStream();
  const int w = zu_stream_width(s), h = zu_stream_height(s);
  if (zu_stream_run(s, speech.f32.data(), int(speech.f32.size()), keepFrame, &frames) < 1) state.SkipWithError("run");
  zu_stream_destroy(s);
  for (auto _ : state) {
    zu::tool::Mp4Writer writer(kDir + "/encode.mp4", {w, h, 25, zu::tool::PixelLayout::Rgb24, true});
    for (size_t k = 0; k < frames.size(); ++k) {
      const size_t first = k * 640;
      writer.writeFrame(frames[k].data(), speech.f32.data() + first, int(std::min<size_t>(640, speech.f32.size() - first)));
    }
    writer.finish();
  }
}

BENCHMARK(BM_SpeakEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SpeakDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpeakStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SpeakEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  prepare();
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double total = reporter.seconds("BM_SpeakEndToEnd"), decode = reporter.seconds("BM_SpeakDecode"),
               stream = reporter.seconds("BM_SpeakStream"), encode = reporter.seconds("BM_SpeakEncode");
  if (total > 0 && decode > 0 && stream > 0 && encode > 0) {
    const double parts = decode + stream + encode;
    std::printf("zu speak: real-time factor %.3f (%.2f s for %.1f s of speech); stages alone: decode %.1f%%, "
                "deltas+render+paste %.1f%%, encode %.1f%% (their sum is %.2fx the end-to-end time)\n",
                total / kSeconds, total, kSeconds, 100 * decode / parts, 100 * stream / parts, 100 * encode / parts,
                parts / total);
  }
  benchmark::Shutdown();
  return 0;
}
