// 1920x1080 yuv420p -> RGB24: the engine's row kernel against libswscale with the same BT.601
// limited-range matrix, both on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver/zu_yuv2rgb_simd.h"
#include "bench_ratio.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Each benchmark builds its own Frame, whose fixed seed gives both the same input bytes, then
// converts the whole picture once per timed iteration: the kernel row by row, the library in one
// call over the full height. The reporter collects the times while the benchmarks run, so main can
// print the ratio only after they finish. It finds the times by function name, and a benchmark
// left out by a filter is printed as not measured.
constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> y, u, v, rgb;
  // v takes its size from u, so u must stay declared before it. Halving both sides needs kW and kH
  // even: 1920x1080 gives 2,073,600 luma bytes and 960x540 = 518,400 for each chroma plane.
  Frame() : y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size()), rgb(size_t(kW) * kH * 3) {
    std::mt19937 rng(7);
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
  }
};

void BM_yuv420RowToRgb24(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    for (int r = 0; r < kH; ++r)
      zu::simd::yuv420RowToRgb24(f.y.data() + size_t(r) * kW, f.u.data() + size_t(r / 2) * (kW / 2),
                                 f.v.data() + size_t(r / 2) * (kW / 2), kW, 1, f.rgb.data() + size_t(r) * kW * 3);
    benchmark::DoNotOptimize(f.rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(zu::simd::yuv420RowTarget());
  // The cast comes first so that the product is 64-bit: at 6,220,800 bytes a frame, 346 iterations
  // already pass the int range.
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

void BM_swsScale(benchmark::State& state) {
  Frame f;
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                   nullptr);
  if (!sws) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  // BT.601, limited-range input, full-range RGB output: the kernel's matrix.
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
  // 1 << 16 is 1.0 in 16.16 fixed point, so contrast and saturation stay neutral, as does
  // brightness at 0.
  sws_setColorspaceDetails(sws, coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16);
  const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {f.rgb.data()};
  const int dstStride[1] = {kW * 3};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(f.rgb.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3);
}

BENCHMARK(BM_yuv420RowToRgb24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_swsScale)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("1920x1080 yuv420p -> rgb24", "BM_yuv420RowToRgb24", "BM_swsScale");
  benchmark::Shutdown();
  return 0;
}
