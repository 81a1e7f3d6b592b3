// The donor-per-lane retrieval kernels against the per-donor scalar path: pooled and exact scores
// must agree bit for bit, on a textured bank whose size is not a multiple of the lane group, with
// donors hanging past the band edges and a weight map with holes and carried fractions.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/test_simd_targets.h"
#include "base/zu_half.h"
#include "teeth_synth.h"
#include "zezezod/zu_difference_table.h"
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
  const auto bank = texturedBank(37);
  int withLanes = 0;
  for (int kshort : {64, 20, 5}) {
    zu::tessera::ServeConfig cfg = smallConfig();
    cfg.kshort = kshort;
    // The per-donor scalar path.
    zu::tessera::lanes::setStandAsideForTest(true);
    const bool referenceUsesLanes = zu::tessera::lanes::available();
    const auto reference = scoreFrames(bank, cfg);
    zu::tessera::lanes::setStandAsideForTest(false);
    ASSERT_FALSE(referenceUsesLanes);
    zu::test::forEachRunnableTarget([&](const char* target) {
      if (!zu::tessera::lanes::available()) return;
      ++withLanes;
      const auto lanes = scoreFrames(bank, cfg);
      ASSERT_EQ(lanes.size(), reference.size());
      for (size_t f = 0; f < lanes.size(); ++f) {
        EXPECT_EQ(lanes[f].pooled.size(), 37u);
        EXPECT_EQ(lanes[f].exact.size(), static_cast<size_t>(std::min(37, kshort)));
        EXPECT_TRUE(sameBits(lanes[f].pooled, reference[f].pooled))
            << target << " pooled, kshort " << kshort << ", frame " << f;
        EXPECT_TRUE(sameBits(lanes[f].exact, reference[f].exact))
            << target << " exact, kshort " << kshort << ", frame " << f;
      }
    });
  }
  if (withLanes == 0) GTEST_SKIP() << "no target with native half conversion on this processor";
}

// Every query byte against every donor byte (and against no donor), in rows with and without a
// partial last vector: the exact kernel's terms equal w * half(sum of the difference table / 3).
void exactRowTermsCoverEveryBytePair(const char* target) {
  const float* D = zu::tessera::dTable();
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  std::vector<float> w(256), planes(3 * 256), got(256);
  std::vector<uint8_t> donor(3 * 256);
  for (int a = 0; a < 256; ++a) {
    // Channel c of pixel i pairs query byte (a + 85c) mod 256 with donor byte (i + 101c) mod 256.
    int qb[3];
    for (int c = 0; c < 3; ++c) qb[c] = (a + 85 * c) % 256;
    for (int i = 0; i < 256; ++i) {
      w[i] = i % 7 == 0 ? 0.0f : u01(rng);
      for (int c = 0; c < 3; ++c) {
        planes[c * 256 + i] = zu::half::round(static_cast<float>(qb[c]) / 255.0f);
        donor[3 * i + c] = static_cast<uint8_t>((i + 101 * c) % 256);
      }
    }
    const float* query[3] = {&planes[0], &planes[256], &planes[512]};
    for (const bool withDonor : {true, false})
      for (const size_t n : {size_t{256}, size_t{253}}) {
        std::fill(got.begin(), got.end(), -1.0f);
        ASSERT_TRUE(zu::tessera::lanes::exactRowTerms(query, withDonor ? donor.data() : nullptr, w.data(), n,
                                                      got.data()));
        for (size_t i = 0; i < n; ++i) {
          float t = 0.0f;
          for (int c = 0; c < 3; ++c) t = t + D[qb[c] * 256 + (withDonor ? donor[3 * i + c] : 0)];
          const float want = w[i] * zu::half::round(t / 3.0f);
          ASSERT_EQ(std::memcmp(&got[i], &want, sizeof want), 0)
              << target << ": query byte " << a << ", pixel " << i << (withDonor ? "" : " without donor") << ", n " << n;
        }
        for (size_t i = n; i < 256; ++i) ASSERT_EQ(got[i], -1.0f) << "wrote past the row end";
      }
  }
}

TEST(TeethRetrievalLanes, ExactRowTermsCoverEveryBytePair) {
  int withLanes = 0;
  zu::test::forEachRunnableTarget([&](const char* target) {
    if (zu::tessera::lanes::available()) {
      ++withLanes;
      exactRowTermsCoverEveryBytePair(target);
    }
  });
  if (withLanes == 0) GTEST_SKIP() << "no target with native half conversion on this processor";
}

}  // namespace
