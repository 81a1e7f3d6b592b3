// The float multiply-add peak of the running processor, measured rather than assumed: each of
// `threads` threads runs twelve independent chains of fused multiply-adds on the widest vectors
// the processor's dispatched Highway target has, for a short time, and the rates add up. Twelve
// chains cover the latency of two pipes on current cores, so the figure is the pipes' throughput.
//
// Include from exactly one benchmark source; Highway compiles the kernel once per target.
// (No include guard: Highway's per-target pass includes this file once for each target.)

#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fma_probe.h"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace zu_bench::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Multiply-adds per second of one thread (lanes counted) over about `seconds`; the float lanes
// of one vector go to *lanes and the Highway target this variant was compiled for to *target.
HWY_NOINLINE double FmaRate(double seconds, size_t* lanes, int64_t* target) {
  const hn::ScalableTag<float> d;
  *lanes = hn::Lanes(d);
  *target = HWY_TARGET;
  const auto m = hn::Set(d, 0.99999994f), c = hn::Set(d, 1e-8f);
  auto a0 = hn::Set(d, 1.0f), a1 = hn::Set(d, 1.1f), a2 = hn::Set(d, 1.2f), a3 = hn::Set(d, 1.3f);
  auto a4 = hn::Set(d, 1.4f), a5 = hn::Set(d, 1.5f), a6 = hn::Set(d, 1.6f), a7 = hn::Set(d, 1.7f);
  auto a8 = hn::Set(d, 1.8f), a9 = hn::Set(d, 1.9f), a10 = hn::Set(d, 2.0f), a11 = hn::Set(d, 2.1f);
  constexpr long kRound = 1 << 16;  // iterations between clock reads
  long iterations = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (long i = 0; i < kRound; ++i) {
      a0 = hn::MulAdd(a0, m, c), a1 = hn::MulAdd(a1, m, c), a2 = hn::MulAdd(a2, m, c), a3 = hn::MulAdd(a3, m, c);
      a4 = hn::MulAdd(a4, m, c), a5 = hn::MulAdd(a5, m, c), a6 = hn::MulAdd(a6, m, c), a7 = hn::MulAdd(a7, m, c);
      a8 = hn::MulAdd(a8, m, c), a9 = hn::MulAdd(a9, m, c), a10 = hn::MulAdd(a10, m, c), a11 = hn::MulAdd(a11, m, c);
    }
    iterations += kRound;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (elapsed < seconds);
  const auto sum = hn::Add(hn::Add(hn::Add(a0, a1), hn::Add(a2, a3)),
                           hn::Add(hn::Add(hn::Add(a4, a5), hn::Add(a6, a7)), hn::Add(hn::Add(a8, a9), hn::Add(a10, a11))));
  volatile float sink = hn::GetLane(sum);  // keeps the chains alive
  (void)sink;
  return double(iterations) * 12.0 * double(*lanes) / elapsed;
}

}  // namespace zu_bench::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu_bench {

HWY_EXPORT(FmaRate);

struct FmaPeak {
  double perSecond = 0;          // multiply-adds per second of all threads together
  std::vector<double> perThread; // each thread's own rate
  size_t lanes = 0;              // float lanes of one vector of the dispatched target
  std::string target;            // Highway's name of that target
};

// Runs the probe on `threads` threads at once for about `seconds`.
inline FmaPeak measureFmaPeak(int threads, double seconds = 0.3) {
  FmaPeak peak;
  peak.perThread.assign(size_t(threads), 0.0);
  std::vector<size_t> lanes(size_t(threads), 0);
  std::vector<int64_t> targets(size_t(threads), 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      peak.perThread[size_t(t)] = HWY_DYNAMIC_DISPATCH(FmaRate)(seconds, &lanes[size_t(t)], &targets[size_t(t)]);
    });
  for (auto& w : workers) w.join();
  for (double r : peak.perThread) peak.perSecond += r;
  peak.lanes = lanes.empty() ? 0 : lanes[0];
  peak.target = targets.empty() ? "" : hwy::TargetName(targets[0]);
  return peak;
}

}  // namespace zu_bench
#endif  // HWY_ONCE
