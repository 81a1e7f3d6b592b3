// Frames per second of the native convolution backend against ONNX Runtime's CPU provider on the
// same kit m4b graph (float inputs for ORT, the same values as halves for the backend), the same
// thread count, in the same run; then the backend's time, multiply-adds and share of the float
// peak per stage.
//
//   bench_conv_backend [--threads N] [google-benchmark flags]
// The graph is written once by tools/bundlekit/kit_m4b.py next to the working directory
// ("bench_conv_m4b.onnx").
#include <onnxruntime_cxx_api.h>

#include <hwy/targets.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/zu_half.h"
#include "bench_ratio.h"
#include "render/zu_conv.h"

namespace {

int gThreads = 2;
const char* kGraph = "bench_conv_m4b.onnx";

std::string repoRoot() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

void writeGraphOnce() {
  if (std::ifstream(kGraph).good()) return;
  std::fprintf(stderr, "bench_conv_backend: writing %s with kit_m4b.py ...\n", kGraph);
  const std::string cmd = "/usr/bin/python3 " + repoRoot() + "/tools/bundlekit/kit_m4b.py " + kGraph + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_conv_backend: kit_m4b.py failed\n");
    std::exit(1);
  }
}

struct Inputs {
  std::vector<uint16_t> pooled, P;
  std::vector<float> pooledF, PF, ks, kd;
  Inputs() {
    std::mt19937 rng(4);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::uniform_real_distribution<float> unit(-0.7f, 0.7f);
    pooled.resize(65536);
    for (auto& v : pooled) v = zu::half::fromFloat(normal(rng));
    P.resize(3 * 512 * 512);
    for (size_t i = 0; i < P.size(); ++i) P[i] = zu::half::fromFloat(0.5f + 0.4f * std::sin(0.01f * float(i % 9973)));
    for (auto v : pooled) pooledF.push_back(zu::half::toFloat(v));
    for (auto v : P) PF.push_back(zu::half::toFloat(v));
    for (int k = 0; k < 63; ++k) {
      ks.push_back(unit(rng));
      kd.push_back(ks.back() + 0.05f * unit(rng));
    }
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

std::unique_ptr<zu::ConvBackend>& backend() {
  static std::unique_ptr<zu::ConvBackend> b;
  return b;
}

void BM_ConvBackend(benchmark::State& state) {
  if (!backend()) backend() = zu::ConvBackend::create(kGraph, gThreads);
  const Inputs& in = inputs();
  std::vector<float> out(3 * 512 * 512);
  const uint16_t* pooled[1] = {in.pooled.data()};
  const uint16_t* P[1] = {in.P.data()};
  backend()->render(pooled, P, in.ks.data(), in.kd.data(), 1, out.data());  // warm
  for (auto _ : state) {
    backend()->render(pooled, P, in.ks.data(), in.kd.data(), 1, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OrtCpu(benchmark::State& state) {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(gThreads);
  opts.SetInterOpNumThreads(1);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, kGraph, opts);
  const Inputs& in = inputs();
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> pooledF = in.pooledF, PF = in.PF, kd = in.kd, ks = in.ks, rgb(3 * 512 * 512);
  const int64_t sp[4] = {1, 64, 32, 32}, sP[4] = {1, 3, 512, 512}, sk[3] = {1, 21, 3}, so[4] = {1, 3, 512, 512};
  Ort::IoBinding binding(session);
  std::vector<Ort::Value> values;
  values.push_back(Ort::Value::CreateTensor<float>(mem, pooledF.data(), pooledF.size(), sp, 4));
  values.push_back(Ort::Value::CreateTensor<float>(mem, PF.data(), PF.size(), sP, 4));
  values.push_back(Ort::Value::CreateTensor<float>(mem, kd.data(), kd.size(), sk, 3));
  values.push_back(Ort::Value::CreateTensor<float>(mem, ks.data(), ks.size(), sk, 3));
  values.push_back(Ort::Value::CreateTensor<float>(mem, rgb.data(), rgb.size(), so, 4));
  binding.BindInput("pooled64", values[0]);
  binding.BindInput("P_rgb", values[1]);
  binding.BindInput("kp_driving", values[2]);
  binding.BindInput("kp_source", values[3]);
  binding.BindOutput("rgb", values[4]);
  Ort::RunOptions run;
  session.Run(run, binding);  // warm
  for (auto _ : state) {
    session.Run(run, binding);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ConvBackend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_OrtCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Float multiply-adds per second the machine can do at most: cores x clock ("cpu MHz" of
// /proc/cpuinfo) x float lanes multiplied and added per cycle, taken as two fused multiply-add
// pipes of min(vector width, 256 bits): 16 lanes with AVX2 or AVX-512 (Zen 4 runs 512-bit vectors
// on 256-bit pipes; a core with two full 512-bit pipes would double it), 8 with 128-bit vectors.
double floatPeak(double* ghzOut, size_t* lanesOut) {
  double mhz = 0.0;
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line))
    if (line.rfind("cpu MHz", 0) == 0) {
      mhz = std::atof(line.substr(line.find(':') + 1).c_str());
      break;
    }
  const int64_t t = hwy::SupportedTargets();
#if HWY_ARCH_X86
  const size_t lanes = (t & (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)) ? 16 : 8;
#else
  const size_t lanes = t ? 8 : 8;
#endif
  *ghzOut = mhz / 1000.0;
  *lanesOut = lanes;
  return double(gThreads) * mhz * 1e6 * double(lanes);
}

void printStages() {
  if (!backend()) return;
  const zu::ConvStageTimes t = zu::convStageTimes(*backend());
  const zu::ConvStageWork w = zu::convStageWork(*backend());
  if (t.items == 0) return;
  double ghz = 0;
  size_t lanes = 0;
  const double peak = floatPeak(&ghz, &lanes);
  std::printf("\nper-stage (backend, %d threads, mean over %lld frames); float peak %.1f G multiply-adds/s "
              "= %d cores x %.2f GHz x %zu lanes/cycle\n",
              gThreads, (long long)t.items, peak / 1e9, gThreads, ghz, lanes);
  struct Row {
    const char* name;
    double seconds, macs;
  } rows[] = {{"phase A", t.phaseA, w.phaseA},
              {"basis GEMM", t.basisGemm, w.basisGemm},
              {"correction", t.correction, w.correction},
              {"tiles", t.tiles, w.tiles},
              {"warp/compose", t.warp, 0.0}};
  double total = 0, macs = 0;
  for (const Row& r : rows) {
    const double s = r.seconds / double(t.items);
    total += s;
    macs += r.macs;
    std::printf("  %-13s %8.2f ms  %6.3f G madds  %6.1f G madds/s  %5.1f%% of peak\n", r.name, s * 1e3, r.macs / 1e9,
                r.macs / s / 1e9, 100.0 * r.macs / s / peak);
  }
  std::printf("  %-13s %8.2f ms  %6.3f G madds  %6.1f G madds/s  %5.1f%% of peak; real time (25 fps) needs %.1f G madds/s\n",
              "total", total * 1e3, macs / 1e9, macs / total / 1e9, 100.0 * macs / total / peak, macs * 25 / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) {
      gThreads = std::atoi(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  writeGraphOnce();
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("frames per second, backend vs ORT CPU", "BM_ConvBackend", "BM_OrtCpu");
  printStages();
  backend().reset();
  return 0;
}
