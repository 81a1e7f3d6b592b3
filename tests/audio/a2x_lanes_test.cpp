// The speech-window vector loops on every compiled target this processor runs against their
// scalar reference, bit for bit, on lengths around the 32-lane blocks and vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "audio/zu_a2x_lanes.h"
#include "base/test_simd_targets.h"

namespace {

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

const size_t kLengths[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 100, 1000, 16000};

TEST(A2xLanes, EveryTargetMatchesTheReferenceBitForBit) {
  const zu::a2x::LaneKernels& ref = zu::a2x::scalarLanes();
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  int targets = 0;
  zu::test::forEachRunnableTarget([&](const char* target) {
    const zu::a2x::LaneKernels& k = zu::a2x::dispatchedLanes();
    EXPECT_STREQ(k.target, target);
    ++targets;
    for (size_t n : kLengths) {
      std::vector<float> x(n);
      for (auto& v : x) v = sample(rng) * 3e3f;
      const double m = n ? double(x[0]) * 0.25 : 0.0;
      EXPECT_EQ(bitsOf(k.laneSquaredDeviations(x.data(), n, m)), bitsOf(ref.laneSquaredDeviations(x.data(), n, m)))
          << target << " n=" << n;

      std::vector<float> got(n), want(n);
      k.scaleDeviations(x.data(), got.data(), n, m, 1.0 / 1234.5);
      ref.scaleDeviations(x.data(), want.data(), n, m, 1.0 / 1234.5);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << target << " n=" << n << " i=" << i;
      // in place, as the normaliser calls it
      k.scaleDeviations(x.data(), x.data(), n, m, 1.0 / 1234.5);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(x[i]), bitsOf(want[i])) << target << " in place, i=" << i;
    }
    // Every half pattern: subnormals and zero flush to signed zero, NaNs to signed infinity.
    std::vector<uint16_t> all(65536), want(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = want[i] = uint16_t(i);
    k.flushHalves(all.data(), all.size());
    ref.flushHalves(want.data(), want.size());
    EXPECT_EQ(all, want) << target;
  });
  EXPECT_GT(targets, 0);
}

TEST(A2xLanes, ReferenceFlushesByTheHalfClass) {
  const zu::a2x::LaneKernels& ref = zu::a2x::scalarLanes();
  uint16_t h[] = {0x0001, 0x83FF, 0x0400, 0x7BFF, 0x7C00, 0xFC00, 0x7E01, 0xFD00, 0x3C00};
  ref.flushHalves(h, sizeof h / sizeof h[0]);
  // Subnormals become signed zeros; normals, infinities and NaNs (0x7E01, 0xFD00) are kept.
  const uint16_t want[] = {0x0000, 0x8000, 0x0400, 0x7BFF, 0x7C00, 0xFC00, 0x7E01, 0xFD00, 0x3C00};
  for (size_t i = 0; i < sizeof h / sizeof h[0]; ++i) EXPECT_EQ(h[i], want[i]) << i;
}

}  // namespace
