// Real-time session throughput and first-frame latency on kit bundles (crop 256; 640 x 480 and
// 1920 x 1080 canvases) with a kit a2x engine:
//  - BM_SessionSpeech: frames per second pulled during speech (audio pushed ahead, so the host
//    never waits for audio), pipelined paste on and off;
//  - BM_PlainLoop: one thread doing zu_render_kp_crop + zu_paste_crop over the same rows;
//  - BM_EngineAlone: the a2x engine producing the same rows (push, finish, pull);
// then ratios against the plain loop, the session's own share of a frame on the inline road
// (inline frame time - plain loop - engine, over the inline frame time), and the first-frame
// latency split into the engine's look-ahead (audio that must arrive first) and compute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "bench_ratio.h"
#include "zu/zu.h"
#include "zu/zu_a2x.h"

namespace {

constexpr int kFrames = 50;  // 2 s of speech
using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using zu_bench::kitPython;
bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null").c_str()) == 0; }
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_session: %s\n", what);
  std::exit(1);
}

// The a2x engine directory (8 base rows, like the bundles' NT) and the short-window frontend.
const std::string& engineDir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/zu_bench_session_engine";
    if (!run("test -f " + d + "/a2x_dec.onnx") && !run(kitPython() + "a2x_kit.py engine " + d + " --nt 8"))
      die("the a2x kit failed");
    const std::string w = "/tmp/zu_bench_session_w2v";
    if (!run("test -f " + w + "/w2v8.onnx") && !run(kitPython() + "a2x_kit.py w2v " + w + " --pair new"))
      die("the w2v kit failed");
    ::setenv("W2V_ONNX", (w + "/w2v8.onnx").c_str(), 1);
    return d;
  }();
  return dir;
}

const std::string& bundleDir(int height) {
  static std::string dirs[2];
  std::string& d = dirs[height > 480 ? 1 : 0];
  if (d.empty()) {
    const int width = height > 480 ? 1920 : 640;
    d = "/tmp/zu_bench_session_kit_" + std::to_string(height);
    if (!run("test -f " + d + "/manifest.json") &&
        !run(kitPython() + "bundlekit.py " + d + " --nt 8 --crop 256 --frames 8 --width " + std::to_string(width) +
             " --height " + std::to_string(height) + " --batches 1,24"))
      die("the bundle kit failed");
  }
  return d;
}

std::vector<int16_t> speech(int samples) {
  std::vector<int16_t> a(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    a[size_t(i)] = int16_t(9000.0 * zu_bench::syllableEnvelope(t) * zu_bench::twoToneCarrier(t));
  }
  return a;
}
const std::vector<int16_t>& clip() {
  static const std::vector<int16_t> a = speech(kFrames * 640);
  return a;
}
std::vector<float> clipFloats() {
  std::vector<float> f(clip().size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(clip()[i]) * 3.0517578e-5f;
  return f;
}

struct Rows {
  std::vector<int> idx;
  std::vector<float> xs, xd;
};
// The engine's rows for the clip from frame 0; its time when asked.
Rows engineRows(double* seconds = nullptr) {
  Rows r;
  zu_a2x* a = zu_a2x_create(engineDir().c_str(), 1);
  if (!a) die(zu_a2x_last_error());
  const std::vector<float> f = clipFloats();
  const auto t0 = Clock::now();
  zu_a2x_reset(a, 0, 1, 1);
  zu_a2x_push(a, f.data(), int(f.size()));
  zu_a2x_finish(a);
  r.idx.resize(kFrames);
  r.xs.resize(size_t(kFrames) * 63);
  r.xd.resize(size_t(kFrames) * 63);
  int got = 0;
  while (got < kFrames) {
    const int n = zu_a2x_pull(a, r.idx.data() + got, r.xs.data() + size_t(got) * 63, r.xd.data() + size_t(got) * 63,
                              kFrames - got);
    if (n <= 0) break;
    got += n;
  }
  if (seconds) *seconds = secondsSince(t0);
  zu_a2x_destroy(a);
  if (got != kFrames) die("the engine gave fewer rows than the clip has frames");
  return r;
}

// Samples the engine needs before it releases its first frame, pushed in 20 ms packets.
int lookAheadSamples() {
  zu_a2x* a = zu_a2x_create(engineDir().c_str(), 1);
  if (!a) die(zu_a2x_last_error());
  const std::vector<float> f = clipFloats();
  int pushed = 0;
  while (pushed < int(f.size()) && zu_a2x_avail(a) < 1) {
    zu_a2x_push(a, f.data() + pushed, 320);
    pushed += 320;
  }
  zu_a2x_destroy(a);
  return pushed;
}

void BM_SessionSpeech(benchmark::State& state) {
  const int height = int(state.range(0));
  ::setenv("ZU_UTT_PIPELINE_PASTE", state.range(1) ? "1" : "0", 1);
  zu_ctx* ctx = zu_create(bundleDir(height).c_str(), "render", 0, "");
  if (!ctx) return state.SkipWithError(zu_last_error());
  zu_utt_opts o{};
  o.motion_dir = engineDir().c_str();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  zu_utt* s = zu_utt_create(ctx, &o);
  if (!s) return state.SkipWithError(zu_utt_last_error());
  while (zu_utt_ready(s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint8_t> frame(size_t(zu_width(ctx)) * size_t(zu_height(ctx)) * 3);
  zu_utt_frame_info info{};
  auto pullOne = [&] {
    while (zu_utt_pull_frame(s, frame.data(), frame.size(), &info) != 1) std::this_thread::yield();
  };
  double latencyMs = 0;
  for (auto _ : state) {
    zu_utt_push_audio(s, clip().data(), int(clip().size()));
    zu_utt_end_utterance(s);
    do pullOne();
    while (info.kind != 1);
    const auto t0 = Clock::now();
    for (int k = 1; k < kFrames; ++k) pullOne();
    state.SetIterationTime(secondsSince(t0) / (kFrames - 1));
    zu_utt_stats st{};
    zu_utt_get_stats(s, &st);
    latencyMs = st.first_frame_latency_ms;
    do pullOne();
    while (info.kind != 0);
  }
  state.counters["first_frame_ms"] = latencyMs;
  zu_utt_destroy(s);
  zu_destroy(ctx);
  ::unsetenv("ZU_UTT_PIPELINE_PASTE");
}

void BM_PlainLoop(benchmark::State& state) {
  const int height = int(state.range(0));
  static const Rows rows = engineRows();
  zu_ctx* ctx = zu_create(bundleDir(height).c_str(), "render", 0, "");
  if (!ctx) return state.SkipWithError(zu_last_error());
  std::vector<uint8_t> frame(size_t(zu_width(ctx)) * size_t(zu_height(ctx)) * 3);
  zu_render_kp_crop(ctx, 0, rows.xs.data(), rows.xd.data());  // warm
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 1; k < kFrames; ++k) {
      const int i = rows.idx[size_t(k)];
      const float* crop = zu_render_kp_crop(ctx, i, &rows.xs[size_t(k) * 63], &rows.xd[size_t(k) * 63]);
      if (!crop || zu_paste_crop(ctx, i, crop, frame.data(), frame.size()) != 1) return state.SkipWithError(zu_last_error());
    }
    state.SetIterationTime(secondsSince(t0) / (kFrames - 1));
  }
  zu_destroy(ctx);
}

void BM_EngineAlone(benchmark::State& state) {
  for (auto _ : state) {
    double s = 0;
    engineRows(&s);
    state.SetIterationTime(s / kFrames);
  }
}

BENCHMARK(BM_SessionSpeech)->ArgsProduct({{480, 1080}, {0, 1}})->ArgNames({"h", "pipelined"})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Arg(480)->Arg(1080)->ArgName("h")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineAlone)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  engineDir();
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* h : {"480", "1080"}) {
    const std::string plain = std::string("BM_PlainLoop/h:") + h;
    for (const char* p : {"0", "1"}) {
      const std::string ours = std::string("BM_SessionSpeech/h:") + h + "/pipelined:" + p;
      reporter.printRatio(std::string("session (pipelined ") + p + ", h " + h + ") against the plain loop", ours, plain);
    }
    const double inl = reporter.seconds(std::string("BM_SessionSpeech/h:") + h + "/pipelined:0");
    const double pl = reporter.seconds(plain), eng = reporter.seconds("BM_EngineAlone");
    if (inl > 0 && pl > 0 && eng > 0)
      std::printf("session overhead (inline, h %s): (%.3f - %.3f - %.3f) ms = %.1f%% of its %.3f ms frame\n", h,
                  inl * 1e3, pl * 1e3, eng * 1e3, 100.0 * (inl - pl - eng) / inl, inl * 1e3);
  }
  const int look = lookAheadSamples();
  std::printf("first-frame look-ahead: %d samples (%.1f ms of audio) must arrive before the engine releases frame 0\n",
              look, look / 16.0);
  std::printf("first-frame compute: see first_frame_ms above (all audio pushed at once, so it holds no waiting)\n");
  benchmark::Shutdown();
  return 0;
}
