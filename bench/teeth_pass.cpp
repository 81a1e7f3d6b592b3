// Teeth pass throughput: one push of a 512 canvas frame against a bank of 1024 donors (K = 8,
// kshort = 64) on 2 threads, with its split between pooled scoring, exact scoring and the head;
// the pooled-term kernel against its scalar reference, and sixteen donors scored one per lane
// against the per-donor kernel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/zu_half.h"
#include "base/zu_pool.h"
#include "base/zu_simd.h"
#include "base/zu_simd_scalar.h"
#include "bench_ratio.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_lanes.h"

namespace {

using zu::tessera::BankData;
using zu::tessera::GeometryStamp;

// The window, centroids and mouth ellipse below are in pixels of this square canvas, so a new size
// means new numbers there too.
constexpr int kCanvas = 512, kDonors = 1024;

// The window starts at (160, 320), so its centre is 160 + 96 = 256 by 320 + 64 = 384. benchBank's
// canonical centre and benchFrame's ellipse repeat that point and have to move with it. The band
// ends follow from the inset: 128 - 16 = 112 and 192 - 16 = 176.
GeometryStamp benchStamp() {
  // 192 x 128 mouth window low in the crop, band inset 16 px, pad 8, shift margin 4.
  const int32_t v[12] = {kCanvas, kCanvas, 160, 320, 192, 128, 8, 16, 112, 16, 176, 4};
  return GeometryStamp::fromArray(v);
}

// Random weights in [-0.2, 0.2) whose lengths chain from 7 channels to 16, 16 to 16 and 16 to 1,
// with nine weights per channel pair and one bias per output.
zu::tessera::HeadWeights benchHead() {
  // All six fills draw from this one fixed-seed generator, so reordering them changes every later
  // weight.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  auto fill = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
  };
  zu::tessera::HeadWeights w;
  w.cand0_w = fill(16 * 7 * 9);
  w.cand0_b = fill(16);
  w.cand2_w = fill(16 * 16 * 9);
  w.cand2_b = fill(16);
  w.cand4_w = fill(16 * 9);
  w.cand4_b = fill(1);
  return w;
}

// Builds the donors in index order: donor d owns one stride of bands, two entries of cent and one
// of aperture, so the arrays must grow together.
BankData benchBank() {
  BankData b;
  b.stamp = benchStamp();
  b.n = kDonors;
  b.c_canon[0] = 256.0;
  b.c_canon[1] = 384.0;
  // Bytes of one donor's RGB band; the cast comes first so that the product is computed in size_t.
  const size_t stride = static_cast<size_t>(b.stamp.bandH()) * b.stamp.bandW() * 3;
  b.bands.resize(stride * kDonors);
  std::mt19937 rng(2);
  for (int d = 0; d < kDonors; ++d) {
    const int base = 120 + static_cast<int>(rng() % 120);
    for (size_t i = 0; i < stride; ++i) b.bands[d * stride + i] = static_cast<uint8_t>(base + rng() % 24);
    // rng() % 9 - 4 gives whole offsets from -4 to 4, which stays within the stamp's shift margin
    // of 4.
    b.cent.push_back(256.0 + static_cast<double>(rng() % 9) - 4.0);
    b.cent.push_back(384.0 + static_cast<double>(rng() % 9) - 4.0);
    b.aperture.push_back(0.5 + 0.001 * static_cast<double>(rng() % 100));
  }
  return b;
}

// Canvas frame with a bright mouth and an elliptical delivery mask around it.
void benchFrame(int variant, std::vector<uint8_t>* rgb, std::vector<uint8_t>* mask) {
  // Both buffers are resized here, so callers may pass empty vectors.
  rgb->assign(static_cast<size_t>(kCanvas) * kCanvas * 3, 0);
  mask->assign(static_cast<size_t>(kCanvas) * kCanvas, 0);
  // The variant changes only the noise; mouth shape and mask are the same in every frame.
  std::mt19937 rng(10 + variant);
  for (int y = 0; y < kCanvas; ++y)
    for (int x = 0; x < kCanvas; ++x) {
      const size_t q = static_cast<size_t>(y) * kCanvas + x;
      // Semi-axes of 90 and 50 keep the ellipse inside the mouth window: x 166 to 346 of 160 to
      // 352, y 334 to 434 of 320 to 448.
      const double u = (x - 256.0) / 90.0, v = (y - 384.0) / 50.0;
      const bool mouth = u * u + v * v < 1.0;
      (*mask)[q] = mouth ? 255 : 0;
      const int level = mouth ? 180 + static_cast<int>(rng() % 60) : 90 + static_cast<int>(rng() % 30);
      // The lowest level is 90 and the last channel subtracts 8, so no value drops below 82.
      for (int c = 0; c < 3; ++c) (*rgb)[q * 3 + c] = static_cast<uint8_t>(level - 4 * c);
    }
}

// Times single pushes on one long-lived pass, then derives the stage split from the growth of its
// accumulated timings.
void BM_TeethPush_512_1024donors_K8(benchmark::State& state) {
  zu::tessera::ServeConfig cfg;
  cfg.K = 8;
  cfg.kshort = 64;
  cfg.cut = 64;
  cfg.aperture_tol = 0.3;
  cfg.hysteresis = 8;
  cfg.lookahead = 8;
  zu::tessera::TeethPass pass(benchBank(), benchHead(), cfg);
  std::vector<uint8_t> rgb[2], mask[2];
  benchFrame(0, &rgb[0], &mask[0]);
  benchFrame(1, &rgb[1], &mask[1]);
  zu::tessera::FrameResult r;
  int frame = 0;
  pass.push(frame, rgb[0].data(), mask[0].data(), nullptr, &r);  // warm: the first push emits nothing
  ++frame;
  // Taken by value after the warm push, so later pushes cannot alter it and the warm push stays
  // out of the split.
  const zu::tessera::PassTimings before = pass.timings();
  for (auto _ : state) {
    // Frame numbers continue from the warm push, and the two images alternate so that successive
    // pushes differ.
    pass.push(frame, rgb[frame % 2].data(), mask[frame % 2].data(), nullptr, &r);
    benchmark::DoNotOptimize(r.window.data());
    ++frame;
  }
  const zu::tessera::PassTimings& t = pass.timings();
  const double n = static_cast<double>(state.iterations());
  // Seconds accumulated over n pushes become milliseconds per push: 0.5 s over 100 pushes is 5 ms.
  state.counters["pooled_ms"] = (t.pooled_s - before.pooled_s) / n * 1e3;
  state.counters["exact_ms"] = (t.exact_s - before.exact_s) / n * 1e3;
  state.counters["head_ms"] = (t.head_s - before.head_s) / n * 1e3;
  state.counters["head_conv_ms"] = (t.head_conv_s - before.head_conv_s) / n * 1e3;
  state.counters["threads"] = zu::pool::threads();
}
// Wall time is measured because CPU time of the calling thread would leave out work done on pool
// threads.
BENCHMARK(BM_TeethPush_512_1024donors_K8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Pooled index of the bench window: (128 / 4) x (192 / 4) pixels, three planes.
struct PooledInputs {
  size_t n = 32 * 48;
  std::vector<uint16_t> a, b, w;
  PooledInputs() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // a and b hold three planes of n values, while w has a single plane of n.
    for (size_t i = 0; i < 3 * n; ++i) {
      a.push_back(zu::half::fromFloat(u(rng)));
      b.push_back(zu::half::fromFloat(u(rng)));
    }
    // About 30% of the weights are exactly zero. The others come from a second draw, so they cover
    // [0, 1) and not just the part above 0.3.
    for (size_t i = 0; i < n; ++i) w.push_back(zu::half::fromFloat(u(rng) < 0.3f ? 0.0f : u(rng)));
  }
};

void BM_PooledTerm_Dispatched(benchmark::State& state) {
  // Static, because the library may enter this function several times while it settles the
  // iteration count.
  static const PooledInputs in;
  for (auto _ : state) benchmark::DoNotOptimize(zu::simd::retrieveTermPooled(in.a.data(), in.b.data(), in.w.data(), in.n));
}
BENCHMARK(BM_PooledTerm_Dispatched);

void BM_PooledTerm_ScalarReference(benchmark::State& state) {
  // A separate object from the dispatched benchmark's, but built from the same seed, so both
  // kernels read equal data.
  static const PooledInputs in;
  for (auto _ : state)
    benchmark::DoNotOptimize(zu::simd::scalar::retrieveTermPooled(in.a.data(), in.b.data(), in.w.data(), in.n));
}
BENCHMARK(BM_PooledTerm_ScalarReference);

// Sixteen donors' pooled terms: one donor per lane over the interleaved index, against the
// per-donor kernel run sixteen times.
struct PooledGroupInputs {
  // Hides the file's kDonors of 1024: inside this struct it is the lane group size.
  static constexpr size_t kDonors = zu::tessera::lanes::kGroup;
  size_t n = 32 * 48;
  std::vector<uint16_t> perDonor, interleaved, query, weight;
  std::vector<float> queryF, weightF;
  PooledGroupInputs() {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    perDonor.resize(kDonors * 3 * n);
    interleaved.resize(kDonors * 3 * n);
    for (size_t d = 0; d < kDonors; ++d)
      for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < n; ++i) {
          // One value goes to both layouts. With 16 lanes, donor 2, plane 1, pixel 5 lands at (2 *
          // 3 + 1) * 1536 + 5 = 10757 per donor and at (5 * 3 + 1) * 16 + 2 = 258 interleaved.
          const uint16_t h = zu::half::fromFloat(u(rng));
          perDonor[(d * 3 + c) * n + i] = h;
          interleaved[(i * 3 + c) * kDonors + d] = h;
        }
    for (size_t i = 0; i < 3 * n; ++i) query.push_back(zu::half::fromFloat(u(rng)));
    for (size_t i = 0; i < n; ++i) weight.push_back(zu::half::fromFloat(u(rng) < 0.3f ? 0.0f : u(rng)));
    // Converted back from the halves, not from the original draws, so both kernels work on
    // identically rounded values.
    for (uint16_t h : query) queryF.push_back(zu::half::toFloat(h));
    for (uint16_t h : weight) weightF.push_back(zu::half::toFloat(h));
  }
};

void BM_PooledGroup16_DonorPerLane(benchmark::State& state) {
  static const PooledGroupInputs in;
  // Checked before the first kernel call; the return is needed because SkipWithError does not
  // leave the function.
  if (!zu::tessera::lanes::available()) {
    state.SkipWithError("no native half conversion on this processor");
    return;
  }
  float sums[PooledGroupInputs::kDonors];
  for (auto _ : state) {
    zu::tessera::lanes::pooledGroupSums(in.interleaved.data(), in.queryF.data(), in.weightF.data(), in.n, sums);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_PooledGroup16_DonorPerLane);

void BM_PooledGroup16_PerDonorKernel(benchmark::State& state) {
  static const PooledGroupInputs in;
  float sums[PooledGroupInputs::kDonors];
  for (auto _ : state) {
    // One iteration covers the whole group, matching a single pooledGroupSums call, so the two
    // times compare directly. Each donor starts 3 * n = 4608 values after the last.
    for (size_t d = 0; d < PooledGroupInputs::kDonors; ++d)
      sums[d] = zu::simd::retrieveTermPooled(in.perDonor.data() + d * 3 * in.n, in.query.data(), in.weight.data(),
                                             in.n);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_PooledGroup16_PerDonorKernel);

}  // namespace

// The thread count is set before any benchmark runs and replaces a value already in the
// environment.
int main(int argc, char** argv) {
  // The pass must keep up on the spare core pair: measure on 2 threads.
  setenv("ZU_CORE_THREADS", "2", 1);
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSIMD target: %s; worker threads: %d\n", zu::simd::target(), zu::pool::threads());
  // These strings name the benchmark functions registered above, so renaming one means changing it
  // here as well.
  reporter.printRatio("pooled retrieval term, dispatched vs scalar reference", "BM_PooledTerm_Dispatched",
                      "BM_PooledTerm_ScalarReference");
  reporter.printRatio("pooled terms of 16 donors, one donor per lane vs the per-donor kernel",
                      "BM_PooledGroup16_DonorPerLane", "BM_PooledGroup16_PerDonorKernel");
  benchmark::Shutdown();
  return 0;
}
