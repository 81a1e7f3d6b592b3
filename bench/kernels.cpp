// Kernel throughput: half <-> float conversion of the dispatched SIMD variant (and of every
// compiled target) against the scalar reference, and the cost of one worker-pool dispatch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "bench_ratio.h"
#include "base/zu_pool.h"
#include "base/zu_simd.h"
#include "base/zu_simd_targets.h"

namespace {

// Times half/float conversion in both directions over one shared set of 4096 values, and one
// worker-pool job against a direct call of the same body. Fixed benchmarks register themselves
// statically, while main adds a pair for each runnable SIMD target before the run starts. The
// reporter holds the measured times, and printRatios then looks them up by benchmark name, so a
// renamed benchmark must be renamed there too.
constexpr size_t kElements = 4096;

// The halves are converted from the floats, so both directions work on the same values, drawn from
// -2 to 2 with a fixed seed.
struct ConversionData {
  std::vector<float> floats;
  std::vector<uint16_t> halves;
  ConversionData() : floats(kElements), halves(kElements) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    for (float& f : floats) f = unit(rng);
    zu::simd::f32ToF16(floats.data(), halves.data(), kElements);
  }
};

ConversionData& data() {
  static ConversionData d;
  return d;
}

using ToHalf = void (*)(const float*, uint16_t*, size_t);
using ToFloat = void (*)(const uint16_t*, float*, size_t);

void runToHalf(benchmark::State& state, ToHalf fn) {
  std::vector<uint16_t> out(kElements);
  for (auto _ : state) {
    fn(data().floats.data(), out.data(), kElements);
    // Exposing the pointer and clobbering memory make the compiler treat the output as read, so it
    // cannot drop the stores of a result nobody uses.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // One item is one converted element, so the reported items per second compare directly across
  // targets and directions.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void runToFloat(benchmark::State& state, ToFloat fn) {
  std::vector<float> out(kElements);
  for (auto _ : state) {
    fn(data().halves.data(), out.data(), kElements);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_F32ToF16_Dispatched(benchmark::State& s) { runToHalf(s, &zu::simd::f32ToF16); }
void BM_F32ToF16_ScalarReference(benchmark::State& s) { runToHalf(s, zu::simd::scalarKernels().f32ToF16); }
void BM_F16ToF32_Dispatched(benchmark::State& s) { runToFloat(s, &zu::simd::f16ToF32); }
void BM_F16ToF32_ScalarReference(benchmark::State& s) { runToFloat(s, zu::simd::scalarKernels().f16ToF32); }
BENCHMARK(BM_F32ToF16_Dispatched);
BENCHMARK(BM_F32ToF16_ScalarReference);
BENCHMARK(BM_F16ToF32_Dispatched);
BENCHMARK(BM_F16ToF32_ScalarReference);

// One parallelRange job of two one-item chunks (one on the caller, one on a worker), against
// running the same body directly.
void BM_PoolDispatch_TwoChunks(benchmark::State& state) {
  // The chunks may run on two threads at once, so the sum is atomic. Relaxed order is enough
  // because no other data depends on it.
  std::atomic<size_t> sink{0};
  // Built once before the loop, so constructing the std::function is not part of the measured
  // time.
  const std::function<void(size_t, size_t)> body = [&](size_t b, size_t e) {
    sink.fetch_add(e - b, std::memory_order_relaxed);
  };
  for (auto _ : state) zu::pool::parallelRange(2, 1, body);
  state.counters["parts"] = zu::pool::parts(2, 1);
  benchmark::DoNotOptimize(sink.load());
}

void BM_PoolDispatch_SerialPeer(benchmark::State& state) {
  std::atomic<size_t> sink{0};
  const std::function<void(size_t, size_t)> body = [&](size_t b, size_t e) {
    sink.fetch_add(e - b, std::memory_order_relaxed);
  };
  // Calls through the same std::function, but as one range that adds 2 instead of two chunks that
  // add 1 each.
  for (auto _ : state) body(0, 2);
  benchmark::DoNotOptimize(sink.load());
}
// Wall time includes waiting for the worker, which the caller's CPU time would miss. It also
// appends "/real_time" to the name, which printRatios relies on.
BENCHMARK(BM_PoolDispatch_TwoChunks)->UseRealTime();
BENCHMARK(BM_PoolDispatch_SerialPeer)->UseRealTime();

// Every compiled target the processor runs, for the conversion in both directions.
void registerPerTarget() {
  // Zero lifts any override, so the mask below reflects what the processor really supports.
  hwy::SetSupportedTargetsForTest(0);
  const int64_t runnable = hwy::SupportedTargets() & zu::simd::compiledTargets();
  // Takes the lowest set bit each round and then clears it: 0b10100 gives 0b00100, then 0b10000,
  // then stops at zero.
  for (int64_t rest = runnable; rest != 0; rest &= rest - 1) {
    hwy::SetSupportedTargetsForTest(rest & -rest);
    const zu::simd::Kernels& k = zu::simd::dispatchedKernels();
    // The lambda copies the function pointer, so the benchmark keeps calling this target's kernel
    // after the override has moved on.
    benchmark::RegisterBenchmark((std::string("BM_F32ToF16_Target/") + k.target).c_str(),
                                 [fn = k.f32ToF16](benchmark::State& s) { runToHalf(s, fn); });
    benchmark::RegisterBenchmark((std::string("BM_F16ToF32_Target/") + k.target).c_str(),
                                 [fn = k.f16ToF32](benchmark::State& s) { runToFloat(s, fn); });
  }
  // Without this reset the dispatched benchmarks would run under the last target forced in the
  // loop.
  hwy::SetSupportedTargetsForTest(0);
}

// Each conversion against its scalar reference (the dispatched one and every compiled target),
// then the cost of one pool dispatch.
void printRatios(const zu_bench::RatioReporter& r) {
  std::printf("\nSIMD target dispatched: %s\n", zu::simd::target());
  r.printRatio("f32->f16 dispatched vs scalar reference (goal >= 4x)", "BM_F32ToF16_Dispatched",
               "BM_F32ToF16_ScalarReference");
  r.printRatio("f16->f32 dispatched vs scalar reference (goal >= 4x)", "BM_F16ToF32_Dispatched",
               "BM_F16ToF32_ScalarReference");
  for (const std::string& name : r.names()) {
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    if (name.rfind("BM_F32ToF16_Target/", 0) == 0) r.printRatio(name, name, "BM_F32ToF16_ScalarReference");
    if (name.rfind("BM_F16ToF32_Target/", 0) == 0) r.printRatio(name, name, "BM_F16ToF32_ScalarReference");
  }
  const double pool = r.seconds("BM_PoolDispatch_TwoChunks/real_time");
  const double serial = r.seconds("BM_PoolDispatch_SerialPeer/real_time");
  // Skips the line unless both times are positive, which also guards the division. For example,
  // 5e-6 s against 2e-9 s prints 5.00 us, 0.002 us and a ratio of 2500.0x.
  if (pool > 0 && serial > 0)
    std::printf("parallelRange dispatch (threads()=%d, parts=%d): %.2f us per job; direct call %.3f us; "
                "dispatch/direct ratio %.1fx\n",
                zu::pool::threads(), zu::pool::parts(2, 1), pool * 1e6, serial * 1e6, pool / serial);
}

}  // namespace

int main(int argc, char** argv) {
  registerPerTarget();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so whatever is left is a mistyped or unsupported
  // argument and ends the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
