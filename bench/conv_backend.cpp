// Frames per second of the native convolution backend, on each arithmetic road this processor has,
// against ONNX Runtime's CPU provider at its best (spinning threads, no arena shrinkage, the same
// thread count) on the same kit m4b graph (float inputs for ORT, the same values as halves for the
// backend), in the same run; each reduced-precision road's rgb against the float road's (PSNR of
// the [0, 1] image and the largest difference); then each road's time, multiply-adds and share of
// its peak per stage: the float peak measured on the running processor by a multiply-add probe,
// twice that for the bfloat16 and half roads.
//
//   bench_conv_backend [--threads N] [google-benchmark flags]
// Runs from any directory: the graph is written once by tools/bundlekit/kit_m4b.py into the
// build tree's bench-data directory.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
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
#include "bench_kit.h"
#include "bench_machine.h"
#include "bench_ratio.h"
#include "common/image_quality.h"
#include "fma_probe.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_kernels.h"

namespace {

int gThreads = 2;
const std::string kGraph = std::string(ZU_BENCH_DATA_DIR) + "/conv_m4b.onnx";

// Writes the graph under a temporary name and renames it when complete.
void writeGraphOnce() {
  if (std::ifstream(kGraph).good()) return;
  std::fprintf(stderr, "bench_conv_backend: writing %s with kit_m4b.py ...\n", kGraph.c_str());
  const std::string partial = kGraph + ".writing." + std::to_string(::getpid());
  const std::string cmd = "mkdir -p '" + std::string(ZU_BENCH_DATA_DIR) + "' && " + zu_bench::kitPython() +
                          "kit_m4b.py '" + partial + "' > /dev/null && mv '" + partial + "' '" + kGraph + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::remove(partial.c_str());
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

using zu::conv::Arithmetic;
const auto& kRoads = zu::conv::kArithmeticRoads;

// One backend per road (the road's stage times stay its own) and the rgb of its last render.
struct Road {
  std::unique_ptr<zu::ConvBackend> backend;
  std::vector<float> rgb = std::vector<float>(3 * 512 * 512);
};
Road& road(Arithmetic r) {
  static Road roads[std::size(kRoads)];
  return roads[size_t(r)];
}

std::string benchName(Arithmetic r) { return std::string("BM_ConvBackend/") + zu::conv::arithmeticName(r); }

void BM_ConvBackend(benchmark::State& state, Arithmetic r) {
  zu::conv::setArithmetic(r);
  Road& rd = road(r);
  if (!rd.backend) rd.backend = zu::ConvBackend::create(kGraph, gThreads);
  const Inputs& in = inputs();
  const uint16_t* pooled[1] = {in.pooled.data()};
  const uint16_t* P[1] = {in.P.data()};
  rd.backend->render(pooled, P, in.ks.data(), in.kd.data(), 1, rd.rgb.data());  // warm
  for (auto _ : state) {
    rd.backend->render(pooled, P, in.ks.data(), in.kd.data(), 1, rd.rgb.data());
    benchmark::DoNotOptimize(rd.rgb.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// PSNR of the [0, 1]-clamped image of each reduced-precision road against the float road's, and
// the largest difference before clamping.
void printQuality() {
  const std::vector<float>& ref = road(Arithmetic::Float).rgb;
  if (!road(Arithmetic::Float).backend) return;
  std::printf("\nquality against the float road (same inputs, rgb 3 x 512 x 512):\n");
  for (Arithmetic r : kRoads) {
    if (r == Arithmetic::Float || !road(r).backend) continue;
    const std::vector<float>& got = road(r).rgb;
    double largest = 0;
    for (size_t i = 0; i < ref.size(); ++i) largest = std::max(largest, double(std::fabs(ref[i] - got[i])));
    std::printf("  %-6s PSNR %6.2f dB, largest difference %.5f\n", zu::conv::arithmeticName(r),
                zu::testcommon::clampedPsnr(got, ref), largest);
  }
}

void BM_OrtCpu(benchmark::State& state) {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(gThreads);
  opts.SetInterOpNumThreads(1);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.AddConfigEntry("session.intra_op.allow_spinning", "1");  // its fastest; the run options never shrink
  Ort::Session session(env, kGraph.c_str(), opts);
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

BENCHMARK(BM_OrtCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void printStages(Arithmetic r, const zu_bench::FmaPeak& probe) {
  const auto& backend = road(r).backend;
  if (!backend) return;
  const zu::ConvStageTimes t = zu::convStageTimes(*backend);
  const zu::ConvStageWork w = zu::convStageWork(*backend);
  if (t.items == 0) return;
  // A bfloat16 dot product does two multiply-adds per float lane and a half vector has twice the
  // lanes, so those roads' peak is twice the measured float peak.
  const int perLane = zu::conv::multiplyAddsPerFloatLane(r);
  const double peak = probe.perSecond * perLane;
  std::printf("\nper-stage (backend, %s arithmetic, %d threads, mean over %lld frames); %s peak %.1f G "
              "multiply-adds/s, from the higher of the two float probes (%d threads x %zu lanes, %s)%s\n",
              zu::conv::arithmeticName(r), gThreads, (long long)t.items, zu::conv::arithmeticName(r), peak / 1e9,
              gThreads, probe.lanes, probe.target.c_str(), perLane > 1 ? ", doubled" : "");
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

// Runs the multiply-add probe on the benchmark's thread count and prints what it found.
zu_bench::FmaPeak probePeak(const char* when) {
  const zu_bench::FmaPeak p = zu_bench::measureFmaPeak(gThreads);
  std::printf("multiply-add probe %s: %.1f G/s on %d threads (", when, p.perSecond / 1e9, gThreads);
  for (size_t t = 0; t < p.perThread.size(); ++t) std::printf("%s%.1f", t ? " + " : "", p.perThread[t] / 1e9);
  std::printf("), %s, %zu float lanes\n", p.target.c_str(), p.lanes);
  return p;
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
  zu_bench::printMachine("start");
  const zu_bench::FmaPeak before = probePeak("before the benchmarks");
  for (Arithmetic r : kRoads)
    if (zu::conv::arithmeticAvailable(r))
      benchmark::RegisterBenchmark(benchName(r).c_str(), BM_ConvBackend, r)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(5.0);
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const zu_bench::FmaPeak after = probePeak("after the benchmarks");
  for (Arithmetic r : kRoads)
    if (road(r).backend)
      reporter.printRatio(std::string("frames per second, backend (") + zu::conv::arithmeticName(r) +
                              ") vs ORT CPU at its best",
                          benchName(r), "BM_OrtCpu");
  printQuality();
  for (Arithmetic r : kRoads) printStages(r, after.perSecond > before.perSecond ? after : before);
  zu_bench::printMachine("end");
  for (Arithmetic r : kRoads) road(r).backend.reset();
  return 0;
}
