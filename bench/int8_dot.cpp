// Int8 convolution inner loop: four output positions of a 3x3 convolution over 64 input channels
// into 64 output channels (the operator's int8DotTaps4 call), the dispatched body on every
// compiled target this processor runs against the scalar reference, in the same run.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/zu_simd_targets.h"
#include "bench_ratio.h"
#include "render/graph/int8conv_vnni.h"

namespace {

struct DotCase {
  static constexpr int kTaps = 9, kQ4 = 16, kChannels = 64;  // 3x3 taps, 64 inputs, 64 outputs
  std::vector<std::vector<uint8_t>> input;
  std::vector<const uint8_t*> taps;  // 4 positions x kTaps
  std::vector<int8_t> packed;
  std::vector<int32_t> sums;
  std::vector<int32_t> acc;

  DotCase() : input(4 * kTaps, std::vector<uint8_t>(4 * kQ4)), packed(size_t(kTaps) * kQ4 * kChannels * 4),
              sums(kChannels, 0), acc(4 * kChannels) {
    std::mt19937 rng(3);
    for (auto& row : input) {
      for (auto& v : row) v = uint8_t(rng());
      taps.push_back(row.data());
    }
    for (size_t k = 0; k < packed.size(); ++k) {
      packed[k] = int8_t(rng());
      sums[k / 4 % kChannels] += packed[k];
    }
  }
};

void runDot(benchmark::State& state, int64_t targetBit, bool vectorised) {
  static DotCase c;
  hwy::SetSupportedTargetsForTest(targetBit);
  if (vectorised) state.SetLabel(zu::int8ConvBody());
  for (auto _ : state) {
    zu::int8DotTaps4(c.taps.data(), DotCase::kTaps, DotCase::kQ4, c.packed.data(), c.sums.data(),
                     DotCase::kChannels, c.acc.data(), vectorised);
    benchmark::DoNotOptimize(c.acc.data());
    benchmark::ClobberMemory();
  }
  hwy::SetSupportedTargetsForTest(0);
  state.SetItemsProcessed(state.iterations() * 4 * DotCase::kTaps * DotCase::kQ4 * 4 * DotCase::kChannels);
}

// The dispatched body with the processor's own choice, then one benchmark per runnable target.
void registerAll() {
  benchmark::RegisterBenchmark("BM_Int8Dot_ScalarReference", [](benchmark::State& s) { runDot(s, 0, false); });
  benchmark::RegisterBenchmark("BM_Int8Dot_Dispatched", [](benchmark::State& s) { runDot(s, 0, true); });
  hwy::SetSupportedTargetsForTest(0);
  const int64_t runnable = hwy::SupportedTargets() & zu::simd::compiledTargets();
  for (int64_t rest = runnable; rest != 0; rest &= rest - 1) {
    const int64_t bit = rest & -rest;
    benchmark::RegisterBenchmark((std::string("BM_Int8Dot_Target/") + hwy::TargetName(bit)).c_str(),
                                 [bit](benchmark::State& s) { runDot(s, bit, true); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nint8 dot body dispatched: %s\n", zu::int8ConvBody());
  reporter.printRatio("int8 dot dispatched vs scalar reference", "BM_Int8Dot_Dispatched", "BM_Int8Dot_ScalarReference");
  for (const std::string& name : reporter.names())
    if (name.rfind("BM_Int8Dot_Target/", 0) == 0) reporter.printRatio(name, name, "BM_Int8Dot_ScalarReference");
  return 0;
}
