// The render call's per-frame half-to-float conversions at crop 512: the frame's pooled
// features (65 536 halves) and its source image row (3 x 512 x 512 halves), about 850 000
// values. The scalar helper the render call used before against the dispatched kernel it uses
// now, in the same run, on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/zu_simd.h"
#include "bench_ratio.h"

namespace {

struct FrameHalves {
  static constexpr size_t kPooled = 65536, kSource = 3 * 512 * 512;
  std::vector<uint16_t> pooled, source;
  std::vector<float> pooledOut, sourceOut;
  FrameHalves() : pooled(kPooled), source(kSource), pooledOut(kPooled), sourceOut(kSource) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (auto& h : pooled) h = zu::f32ToF16(value(rng));
    for (auto& h : source) h = zu::f32ToF16(value(rng) * 0.25f);
  }
};

FrameHalves& frame() {
  static FrameHalves f;
  return f;
}

template <void (*Convert)(const uint16_t*, float*, size_t)>
void runFrame(benchmark::State& state) {
  FrameHalves& f = frame();
  for (auto _ : state) {
    Convert(f.pooled.data(), f.pooledOut.data(), FrameHalves::kPooled);
    Convert(f.source.data(), f.sourceOut.data(), FrameHalves::kSource);
    benchmark::DoNotOptimize(f.sourceOut.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(FrameHalves::kPooled + FrameHalves::kSource));
}

BENCHMARK_TEMPLATE(runFrame, zu::halfToFloat)->Name("BM_RenderHalves_ScalarBefore")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(runFrame, zu::simd::f16ToF32)->Name("BM_RenderHalves_DispatchedNow")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nhalf->float target: %s\n", zu::simd::target());
  reporter.printRatio("render call half->float, dispatched kernel vs scalar helper", "BM_RenderHalves_DispatchedNow",
                      "BM_RenderHalves_ScalarBefore");
  return 0;
}
