// 3x3 convolution on one thread at the teeth blend head's sizes (8 candidates, 64 x 96 half
// resolution window): the dispatched kernel against the scalar reference, for the widest
// layer (16 -> 16 channels), the input layer (7 -> 16) and the logits layer (16 -> 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/zu_simd.h"
#include "base/zu_simd_scalar.h"
#include "bench_ratio.h"

namespace {

// Times two interchangeable kernels on identical buffers and prints how they compare. Each
// benchmark passes a lazily built, shared layer and a kernel's address to one timing loop. The
// reporter keeps the resulting times by function name, and main looks them up by those same names
// once all runs have ended.
constexpr int kBatch = 8, kH = 64, kW = 96;

struct Layer {
  int cin, cout;
  std::vector<float> in, weight, bias, out;
  Layer(int cin_, int cout_) : cin(cin_), cout(cout_) {
    // The seed depends only on the shape (7 -> 16 gives 716), so a layer holds the same values on
    // each run of the program.
    std::mt19937 rng(static_cast<unsigned>(cin * 100 + cout));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const size_t plane = static_cast<size_t>(kH) * kW;
    in.resize(kBatch * cin * plane);
    weight.resize(static_cast<size_t>(cout) * cin * 9);
    bias.resize(cout);
    out.resize(kBatch * cout * plane);
    for (float& v : in) v = u(rng);
    for (float& v : weight) v = u(rng) * 0.2f;
    for (float& v : bias) v = u(rng) * 0.1f;
  }
};

using ConvFn = void (*)(const float*, int, int, int, int, const float*, const float*, int, float*, int, int);

void runLayer(benchmark::State& state, Layer& l, ConvFn conv) {
  // Output planes are counted across the whole batch: 8 candidates x 16 channels = 128, so the
  // range 0 to 128 passed below covers the full output in one call.
  const int planes = kBatch * l.cout;
  for (auto _ : state) {
    conv(l.in.data(), kBatch, l.cin, kH, kW, l.weight.data(), l.bias.data(), l.cout, l.out.data(), 0, planes);
    benchmark::DoNotOptimize(l.out.data());
    // With the line above, this makes the compiler treat the output as read, so the kernel's
    // stores can't be dropped as dead.
    benchmark::ClobberMemory();
  }
  // Work per iteration, which the library multiplies by the iteration count and divides by time:
  // 16 -> 16 gives 128 x 16 x 9 x 6144 = 113.2 million multiply-adds.
  state.counters["MMAC/s"] = benchmark::Counter(static_cast<double>(planes) * l.cin * 9 * kH * kW * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Built on first call, while the benchmark's arguments are evaluated, so filling the buffers stays
// outside the timed loop. Both kernels then share one input and output.
Layer& hidden() {
  static Layer l(16, 16);
  return l;
}
Layer& input() {
  static Layer l(7, 16);
  return l;
}
Layer& logits() {
  static Layer l(16, 1);
  return l;
}

void BM_Conv16to16_Dispatched(benchmark::State& s) { runLayer(s, hidden(), &zu::simd::conv3x3Range); }
void BM_Conv16to16_ScalarReference(benchmark::State& s) { runLayer(s, hidden(), &zu::simd::scalar::conv3x3Range); }
void BM_Conv7to16_Dispatched(benchmark::State& s) { runLayer(s, input(), &zu::simd::conv3x3Range); }
void BM_Conv7to16_ScalarReference(benchmark::State& s) { runLayer(s, input(), &zu::simd::scalar::conv3x3Range); }
void BM_Conv16to1_Dispatched(benchmark::State& s) { runLayer(s, logits(), &zu::simd::conv3x3Range); }
void BM_Conv16to1_ScalarReference(benchmark::State& s) { runLayer(s, logits(), &zu::simd::scalar::conv3x3Range); }

BENCHMARK(BM_Conv16to16_Dispatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv16to16_ScalarReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv7to16_Dispatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv7to16_ScalarReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv16to1_Dispatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv16to1_ScalarReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSIMD target: %s\n", zu::simd::target());
  // These strings must match the registered function names; a benchmark left out by a filter makes
  // its line read "not measured". Scalar 12 ms against dispatched 3 ms would print 4.000.
  reporter.printRatio("conv 16->16, dispatched vs scalar reference", "BM_Conv16to16_Dispatched",
                      "BM_Conv16to16_ScalarReference");
  reporter.printRatio("conv 7->16, dispatched vs scalar reference", "BM_Conv7to16_Dispatched",
                      "BM_Conv7to16_ScalarReference");
  reporter.printRatio("conv 16->1, dispatched vs scalar reference", "BM_Conv16to1_Dispatched",
                      "BM_Conv16to1_ScalarReference");
  benchmark::Shutdown();
  return 0;
}
