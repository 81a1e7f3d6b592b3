// The donor-per-lane retrieval kernels against the per-donor scalar path: pooled and exact scores
// must agree bit for bit, on a textured bank whose size is not a multiple of the lane group, with
// donors hanging past the band edges and a weight map with holes and carried fractions.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

#include "teeth_synth.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_lanes.h"

namespace {

using namespace teeth_test;

zu::tessera::BankData texturedBank(int n) {
  std::vector<std::array<uint8_t, 3>> colours(static_cast<size_t>(n), {0, 0, 0});
  zu::tessera::BankData b = flatBank(colours);
  std::mt19937 rng(17);
  for (auto& v : b.bands) v = static_cast<uint8_t>(120 + rng() % 136);
  for (int d = 0; d < n; ++d) {
    b.cent[2 * d] = 32.0 + static_cast<double>(rng() % 15) - 7.0;
    b.cent[2 * d + 1] = 32.0 + static_cast<double>(rng() % 15) - 7.0;
  }
  return b;
}

struct Scores {
  std::vector<float> pooled, exact;
};

// Scores of two consecutive frames (the second carries the first's weights).
std::vector<Scores> scoreFrames(const zu::tessera::BankData& bank, const zu::tessera::ServeConfig& cfg) {
  zu::tessera::TeethPass pass(bank, seededHead(1), cfg);
  std::mt19937 rng(23);
  std::vector<Scores> out;
  for (int frame = 0; frame < 2; ++frame) {
    Frame f = mouthFrame({215, 212, 210});
    for (auto& v : f.rgb) v = static_cast<uint8_t>(150 + rng() % 106);
    // Holes in the delivery mask, different in each frame.
    for (size_t q = 0; q < f.mask.size(); ++q)
      if (rng() % 5 == 0) f.mask[q] = 0;
    pass.retrievePrepare(f.rgb.data(), f.mask.data(), frame ? -1 : 1, frame ? 3 : -2);
    Scores s;
    pass.retrieveScores(&s.pooled, &s.exact);
    out.push_back(s);
  }
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(TeethRetrievalLanes, DonorPerLaneScoresEqualThePerDonorPath) {
  if (!zu::tessera::lanes::available()) GTEST_SKIP() << "no native half conversion on this processor";
  const auto bank = texturedBank(37);
  for (int kshort : {64, 20, 5}) {
    zu::tessera::ServeConfig cfg = smallConfig();
    cfg.kshort = kshort;
    const auto lanes = scoreFrames(bank, cfg);
    // Only targets without native half conversion: the per-donor scalar path.
    hwy::SetSupportedTargetsForTest(HWY_SSE4 | HWY_EMU128 | HWY_SCALAR);
    const bool fallbackUsesLanes = zu::tessera::lanes::available();
    const auto reference = scoreFrames(bank, cfg);
    hwy::SetSupportedTargetsForTest(0);
    ASSERT_FALSE(fallbackUsesLanes);
    ASSERT_EQ(lanes.size(), reference.size());
    for (size_t f = 0; f < lanes.size(); ++f) {
      EXPECT_EQ(lanes[f].pooled.size(), 37u);
      EXPECT_EQ(lanes[f].exact.size(), static_cast<size_t>(std::min(37, kshort)));
      EXPECT_TRUE(sameBits(lanes[f].pooled, reference[f].pooled)) << "pooled, kshort " << kshort << ", frame " << f;
      EXPECT_TRUE(sameBits(lanes[f].exact, reference[f].exact)) << "exact, kshort " << kshort << ", frame " << f;
    }
  }
}

}  // namespace
