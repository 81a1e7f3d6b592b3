// Offline stream throughput: zu_stream_run (render thread and paste loop overlapping through the
// crop ring) against one thread doing the same work in turn -- FCA deltas, then render and paste
// of every frame -- on a kit bundle (crop 256, 640 x 480, FCA networks beside it), in the same run.
// ZU_BENCH_BUNDLE names another bundle (it needs fca_stream.onnx, xs_target.bin and an encoder
// fca_encoder.onnx in the bundle directory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "bench_ratio.h"
#include "zu/zu.h"

namespace {

constexpr int kFrames = 50;  // 2 s of speech

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null").c_str()) == 0; }

// The kit bundle with the FCA networks and a target keypoint table (the drawn face's source
// keypoints for every identity frame).
const std::string& bundleDir() {
  static const std::string dir = [] {
    const char* given = std::getenv("ZU_BENCH_BUNDLE");
    if (given && *given) return std::string(given);
    const std::string d = "/tmp/zu_bench_stream_kit";
    const std::string kit = zu_bench::kitPython();
    if (!run(kit + "bundlekit.py " + d + " --nt 8 --crop 256 --frames 8") || !run(kit + "a2x_kit.py fca " + d)) {
      std::fprintf(stderr, "bench_stream: the bundle kit failed\n");
      std::exit(1);
    }
    std::ifstream xs(d + "/drive/xs.f32", std::ios::binary);
    std::vector<float> row(63);
    xs.read(reinterpret_cast<char*>(row.data()), sizeof(float) * 63);
    std::ofstream out(d + "/xs_target.bin", std::ios::binary);
    for (int r = 0; r < 8; ++r) out.write(reinterpret_cast<const char*>(row.data()), sizeof(float) * 63);
    return d;
  }();
  return dir;
}

std::vector<float> speech(int samples) {
  std::vector<float> a(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    a[size_t(i)] = float(0.3 * zu_bench::syllableEnvelope(t) * zu_bench::twoToneCarrier(t));
  }
  return a;
}

const std::vector<float>& clip() {
  static const std::vector<float> a = speech(kFrames * 640);
  return a;
}

void fail(benchmark::State& state, const char* what, const char* error) {
  state.SkipWithError((std::string(what) + ": " + error).c_str());
}

int countFrame(void* user, int, const uint8_t* rgb, int, int) {
  *static_cast<long*>(user) += rgb[0];
  return 0;
}

void BM_StreamRun(benchmark::State& state) {
  const int threads = int(state.range(0));
  zu_stream* s = zu_stream_create(bundleDir().c_str(), (bundleDir() + "/fca_encoder.onnx").c_str(), threads, 0, 1.0f);
  if (!s) return fail(state, "zu_stream_create", zu_stream_last_error());
  long sink = 0;
  zu_stream_run(s, clip().data(), 640, countFrame, &sink);  // warm-up: builds the director
  for (auto _ : state)
    if (zu_stream_run(s, clip().data(), int(clip().size()), countFrame, &sink) != kFrames)
      return fail(state, "zu_stream_run", zu_stream_last_error());
  benchmark::DoNotOptimize(sink);
  state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
  zu_stream_destroy(s);
}

// The same frames on one thread: deltas, then render and paste of each frame in turn.
void BM_RenderThenPasteLoop(benchmark::State& state) {
  const std::string dir = bundleDir();
  const int threads = int(state.range(0));
  zu_ctx* ctx = zu_create(dir.c_str(), "render", threads, "");
  zu_fca* fca = zu_fca_create((dir + "/fca_encoder.onnx").c_str(), (dir + "/fca_stream.onnx").c_str(), threads);
  if (!ctx || !fca) {
    fail(state, "zu_create / zu_fca_create", ctx ? zu_fca_last_error() : zu_last_error());
    zu_fca_destroy(fca);
    zu_destroy(ctx);
    return;
  }
  const int nt = zu_nt(ctx);
  std::vector<float> targets(size_t(nt) * 63), deltas(size_t(kFrames) * 63), xd(63);
  std::ifstream(dir + "/xs_target.bin", std::ios::binary).read(reinterpret_cast<char*>(targets.data()),
                                                             std::streamsize(targets.size() * sizeof(float)));
  std::vector<uint8_t> frame(size_t(zu_width(ctx)) * size_t(zu_height(ctx)) * 3);
  zu_render_kp_crop(ctx, 0, targets.data(), targets.data());  // warm-up: builds the director
  long sink = 0;
  double fcaSeconds = 0, renderSeconds = 0, pasteSeconds = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    if (zu_fca_deltas(fca, clip().data(), int(clip().size()), deltas.data(), kFrames) != kFrames)
      return fail(state, "zu_fca_deltas", zu_fca_last_error());
    fcaSeconds += secondsSince(t0);
    for (int u = 0; u < kFrames; ++u) {
      const int si = u % nt;
      const float* xs = targets.data() + size_t(si) * 63;
      for (int j = 0; j < 63; ++j) xd[size_t(j)] = xs[j] + deltas[size_t(u) * 63 + size_t(j)];
      t0 = Clock::now();
      const float* crop = zu_render_kp_crop(ctx, si, xs, xd.data());
      renderSeconds += secondsSince(t0);
      t0 = Clock::now();
      if (!crop || zu_paste_crop(ctx, si, crop, frame.data(), frame.size()) != 1)
        return fail(state, "render/paste", zu_last_error());
      pasteSeconds += secondsSince(t0);
      countFrame(&sink, u, frame.data(), 0, 0);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
  // Where one thread's time goes: the deltas of the clip, and a frame's render and paste.
  const double n = double(state.iterations());
  state.counters["fca_ms_per_clip"] = 1e3 * fcaSeconds / n;
  state.counters["render_ms"] = 1e3 * renderSeconds / (n * kFrames);
  state.counters["paste_ms"] = 1e3 * pasteSeconds / (n * kFrames);
  zu_fca_destroy(fca);
  zu_destroy(ctx);
}

// The argument is the thread budget given to the context and the FCA engine (ONNX Runtime
// intra-operator threads); the paste runs on the worker pool of the calling thread either way.
BENCHMARK(BM_StreamRun)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RenderThenPasteLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"1", "2"})
    reporter.printRatio(std::string("stream run against render-then-paste on one thread, threads ") + threads,
                        std::string("BM_StreamRun/") + threads, std::string("BM_RenderThenPasteLoop/") + threads);
  benchmark::Shutdown();
  return 0;
}
