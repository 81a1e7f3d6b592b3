// The motion engine with the kit networks (tools/bundlekit/motion_kit.py): real-time factor on
// 60 s of speech split into STFT + projection, network runs and the engine's own bookkeeping; the
// 512-point FFT against a plain O(n^2) DFT and against FFTW (when built with it) in the same run;
// first-frame latency in audio seconds with eager mode off, automatic and 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#ifdef ZU_BENCH_FFTW
#include <fftw3.h>
#endif

#include "audio/zu_a2x_ort.h"
#include "audio/zu_motion_engine.h"
#include "audio/zu_motion_stft.h"
#include "bench_kit.h"
#include "bench_ratio.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kRate = 16000;

const std::string& kitDir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/zu_bench_motion." + std::to_string(::getpid());
    const std::string cmd = zu_bench::kitPython() + "motion_kit.py " + d + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot write the motion kit directory\n");
      std::exit(1);
    }
    return d;
  }();
  return dir;
}

std::vector<float> speech(int samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[static_cast<size_t>(i)] =
        static_cast<float>(0.3 * zu_bench::voicedEnvelope(t) * zu_bench::voicedHarmonics(t) + 0.001 * std::sin(i * 0.37));
  }
  return out;
}

const std::vector<float>& audio60() {
  static const std::vector<float> a = speech(kSeconds * kRate);
  return a;
}

// A live session's pattern: 40 ms per push, everything ready pulled after each push.
void stream(zu::motion::MotionEngine& e, const std::vector<float>& audio, int eager) {
  int idx[16];
  float xs[16 * 63], xd[16 * 63];
  e.reset(0, 1, 1);
  e.setEager(eager);
  for (size_t at = 0; at < audio.size(); at += 640) {
    e.push(audio.data() + at, 640);
    while (e.pull(idx, xs, xd, 16) > 0) {
    }
  }
  e.finish();
  while (e.pull(idx, xs, xd, 16) > 0) {
  }
}

double gStreamSeconds = -1, gRunSeconds = -1, gStftSeconds = -1;

// Arg: the eager setting (0 off, -1 automatic); the split below is printed for eager off.
void BM_MotionStream60s(benchmark::State& state) {
  const int eager = static_cast<int>(state.range(0));
  zu::motion::MotionEngine e(kitDir(), 1, "");
  stream(e, audio60(), eager);  // warm
  double wall = 0, inRun = 0;
  for (auto _ : state) {
    const int64_t run0 = zu::a2xRunNanos();
    const auto t0 = std::chrono::steady_clock::now();
    stream(e, audio60(), eager);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    inRun += static_cast<double>(zu::a2xRunNanos() - run0) * 1e-9;
  }
  const double n = static_cast<double>(state.iterations());
  if (eager == 0) {
    gStreamSeconds = wall / n;
    gRunSeconds = inRun / n;
  }
  state.counters["RTF"] = wall / n / kSeconds;
  state.counters["network_s"] = inRun / n;
  state.SetLabel(eager == 0 ? "eager off" : "eager automatic");
}
BENCHMARK(BM_MotionStream60s)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every analysis step of the same 60 s: what the stream spends on STFT and projection.
void BM_MotionStft60s(benchmark::State& state) {
  const zu::motion::MotionFiles files = zu::motion::loadMotionFiles(kitDir());
  const zu::motion::BandProjection projection(files.binmat.data());
  const std::vector<float>& a = audio60();
  std::vector<float> bands(80 * 21);
  const int frames = kSeconds * kRate / 640;
  for (auto _ : state) {
    for (int w = 0; w < frames; w += 5)
      zu::motion::analysisBands(a.data(), 0, static_cast<int64_t>(a.size()), w, files.window.data(), projection,
                                bands.data());
    benchmark::DoNotOptimize(bands.data());
  }
}
BENCHMARK(BM_MotionStft60s)->Unit(benchmark::kMillisecond);

std::vector<double> randomFrame() {
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<double> x(512);
  for (double& v : x) v = g(rng);
  return x;
}

void BM_Fft512(benchmark::State& state) {
  const std::vector<double> x = randomFrame();
  std::vector<double> mag(257);
  for (auto _ : state) {
    zu::motion::realFft512Magnitudes(x.data(), mag.data());
    benchmark::DoNotOptimize(mag.data());
  }
}
BENCHMARK(BM_Fft512);

// The plain O(n^2) DFT of the same frame, twiddles from a table (no trigonometry in the loop).
void BM_Dft512(benchmark::State& state) {
  const std::vector<double> x = randomFrame();
  std::vector<double> c(512), s(512), mag(257);
  for (int n = 0; n < 512; ++n) {
    c[n] = std::cos(2 * M_PI * n / 512);
    s[n] = std::sin(2 * M_PI * n / 512);
  }
  for (auto _ : state) {
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 512; ++n) {
        const int t = (k * n) & 511;
        re += x[n] * c[t];
        im -= x[n] * s[t];
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    benchmark::DoNotOptimize(mag.data());
  }
}
BENCHMARK(BM_Dft512);

#ifdef ZU_BENCH_FFTW
// FFTW's real-to-complex transform planned with FFTW_MEASURE, plus the magnitudes.
void BM_Fftw512(benchmark::State& state) {
  const std::vector<double> x = randomFrame();
  double* in = fftw_alloc_real(512);
  fftw_complex* out = fftw_alloc_complex(257);
  fftw_plan plan = fftw_plan_dft_r2c_1d(512, in, out, FFTW_MEASURE);
  std::vector<double> mag(257);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), in);
    fftw_execute(plan);
    for (int k = 0; k < 257; ++k) mag[k] = std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]);
    benchmark::DoNotOptimize(mag.data());
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_Fftw512);
#endif

// Audio needed before the first frame can be pulled, pushing 10 ms at a time; the wall time of
// one iteration is the compute spent getting there.
void BM_MotionFirstFrame(benchmark::State& state) {
  zu::motion::MotionEngine e(kitDir(), 1, "");
  e.setEager(static_cast<int>(state.range(0)));
  const std::vector<float>& a = audio60();
  long needed = -1;
  for (auto _ : state) {
    e.reset(0, 1, 1);
    needed = -1;
    for (size_t at = 0; at < a.size() && needed < 0; at += 160) {
      e.push(a.data() + at, 160);
      if (e.avail() > 0) needed = static_cast<long>(e.samples());
    }
  }
  state.counters["audio_s"] = needed / static_cast<double>(kRate);
  state.SetLabel(state.range(0) == 0 ? "eager off" : state.range(0) < 0 ? "eager automatic" : "eager 1");
}
BENCHMARK(BM_MotionFirstFrame)->Arg(0)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  gStftSeconds = reporter.seconds("BM_MotionStft60s");
  if (gStreamSeconds > 0 && gStftSeconds > 0)
    std::printf("60 s stream: %.1f ms = STFT + projection %.1f ms, network runs %.1f ms, bookkeeping %.1f ms (RTF %.4f)\n",
                1e3 * gStreamSeconds, 1e3 * gStftSeconds, 1e3 * gRunSeconds,
                1e3 * (gStreamSeconds - gStftSeconds - gRunSeconds), gStreamSeconds / kSeconds);
  reporter.printRatio("512-point FFT against the plain DFT", "BM_Fft512", "BM_Dft512");
  reporter.printRatio("512-point FFT against FFTW", "BM_Fft512", "BM_Fftw512");
  std::system(("rm -rf /tmp/zu_bench_motion." + std::to_string(::getpid())).c_str());
  return 0;
}
