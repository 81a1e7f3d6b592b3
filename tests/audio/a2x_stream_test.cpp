// Live behaviour of the engine: push-size invariance, block release timing, totals, the
// base-row walk and reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "a2x_fixture.h"
#include "a2x_handle.h"
#include "common/sanitizer.h"

namespace zu::test {
namespace {

enum class Pushes { OneCall, OneSample, Random };

// Pushes audio in the given pieces, pulling after every push, then finishes and drains.
Pulled streamWith(zu_a2x* a, const std::vector<float>& audio, Pushes how, uint32_t seed = 1) {
  Pulled p;
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < audio.size()) {
    size_t n = audio.size() - at;
    if (how == Pushes::OneSample) n = 1;
    if (how == Pushes::Random) n = std::min<size_t>(n, 1 + rng() % 3000);
    EXPECT_EQ(zu_a2x_push(a, audio.data() + at, static_cast<int>(n)), 1);
    at += n;
    pullInto(a, p, 1 + static_cast<int>(rng() % 40));
  }
  zu_a2x_finish(a);
  pullInto(a, p, 64);
  return p;
}

void expectIdentical(const Pulled& a, const Pulled& b, const char* what) {
  ASSERT_EQ(a.frames(), b.frames()) << what;
  EXPECT_EQ(a.idx, b.idx) << what;
  EXPECT_EQ(0, std::memcmp(a.xs.data(), b.xs.data(), a.xs.size() * sizeof(float))) << what;
  EXPECT_EQ(0, std::memcmp(a.xd.data(), b.xd.data(), a.xd.size() * sizeof(float))) << what;
  EXPECT_EQ(0, std::memcmp(a.wn.data(), b.wn.data(), a.wn.size() * sizeof(float))) << what;
}

// Pulls interleaved with the pushes: the short-window frontend computes each block from a fixed
// stretch of audio and the encoder runs on a fixed grid of blocks, so every push pattern yields
// the same rows. (The 8 s frontend runs its window over the audio present when frames are
// needed, so there only the pull points matter: see PushSizesDoNotChangePulledRowsAtTheSamePullPoints.)
TEST(A2xShortWindow, PushSizesDoNotChangePulledRowsWithInterleavedPulls) {
  if (runInChild(shortEnv())) return;
  const std::vector<float> audio = speech(6 * 16000 + 77, 11);
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const Pulled whole = streamWith(a.get(), audio, Pushes::OneCall);
  ASSERT_EQ(whole.frames(), (static_cast<int>(audio.size()) + 639) / 640) << zu_a2x_last_error();
  zu_a2x_reset(a.get(), 0, 1, 1);
  expectIdentical(whole, streamWith(a.get(), audio, Pushes::OneSample), "1-sample pushes");
  for (uint32_t seed : {2u, 3u, 4u}) {
    zu_a2x_reset(a.get(), 0, 1, 1);
    expectIdentical(whole, streamWith(a.get(), audio, Pushes::Random, seed), "random pushes");
  }
}

class A2xFrontend : public ::testing::TestWithParam<const char*> {
 protected:
  bool isShort() const { return std::string(GetParam()) == "short"; }
  std::vector<EnvSetting> env() const { return isShort() ? shortEnv() : legacyEnv(); }
};

// Pushes of any size between the same pull points give the same rows, with either frontend.
TEST_P(A2xFrontend, PushSizesDoNotChangePulledRowsAtTheSamePullPoints) {
  if (runInChild(env())) return;
  const std::vector<float> audio = speech(10 * 16000 + 5, 12);
  const size_t pullEvery = 5120 * 3 + 100;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  auto run = [&](Pushes how, uint32_t seed) {
    zu_a2x_reset(a.get(), 0, 1, 1);
    std::mt19937 rng(seed);
    Pulled p;
    size_t at = 0;
    while (at < audio.size()) {
      const size_t stop = std::min(audio.size(), (at / pullEvery + 1) * pullEvery);
      while (at < stop) {
        size_t n = stop - at;
        if (how == Pushes::OneSample) n = 1;
        if (how == Pushes::Random) n = std::min<size_t>(n, 1 + rng() % 2000);
        zu_a2x_push(a.get(), audio.data() + at, static_cast<int>(n));
        at += n;
      }
      pullInto(a.get(), p, 16);
    }
    zu_a2x_finish(a.get());
    pullInto(a.get(), p, 16);
    return p;
  };
  const Pulled whole = run(Pushes::OneCall, 0);
  EXPECT_EQ(whole.frames(), (static_cast<int>(audio.size()) + 639) / 640) << zu_a2x_last_error();
  expectIdentical(whole, run(Pushes::OneSample, 0), "1-sample pushes");
  expectIdentical(whole, run(Pushes::Random, 9), "random pushes");
}

// Frames leave in whole blocks once their encoder look-ahead (W = 12) has final features, and
// features are final once `right` further frames of audio exist; after finish every frame.
struct ReleaseCase {
  const char* frontend;
  const char* rightEnv;  // ZU_A2X_W2V_RIGHT, null: unset
  int right;             // the value in force (negative counts as 0)
};
void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.frontend << " ZU_A2X_W2V_RIGHT=" << (c.rightEnv ? c.rightEnv : "(unset)") << " right " << c.right;
}

class A2xRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(A2xRelease, FramesAreReleasedInWholeBlocksAfterTheLookAhead) {
  const ReleaseCase c = GetParam();
  const bool isShort = std::string(c.frontend) == "short";
  auto env = isShort ? shortEnv() : legacyEnv();
  env[3].second = c.rightEnv ? std::optional<std::string>(c.rightEnv) : std::nullopt;
  if (runInChild(env)) return;
  const int W = 12, right = c.right;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(40000, 13);
  int lastAvail = 0, releases = 0;
  for (int T = 1; T <= static_cast<int>(audio.size()); ++T) {
    zu_a2x_push(a.get(), &audio[static_cast<size_t>(T - 1)], 1);
    const int F = (T + 639) / 640, B = F / 8 * 8;
    int expected;
    if (isShort) {
      const int blocksDone = std::max(T / 640 - right, 0) / 8 * 8;  // blocks with right frames after them
      expected = std::max(std::min(B - std::max(W, right + 8), blocksDone - W), 0) / 8 * 8;
    } else {
      expected = std::max(std::min(B - std::max(W, right), B - right - W), 0) / 8 * 8;
    }
    const int avail = zu_a2x_avail(a.get());
    ASSERT_EQ(avail, expected) << "after " << T << " samples: " << zu_a2x_last_error();
    if (avail != lastAvail) ++releases;
    lastAvail = avail;
  }
  EXPECT_GE(releases, 3);
  EXPECT_EQ(zu_a2x_total(a.get()), -1);
  zu_a2x_finish(a.get());
  EXPECT_EQ(zu_a2x_total(a.get()), (40000 + 639) / 640);
  Pulled p;
  pullInto(a.get(), p, 7);
  EXPECT_EQ(p.frames(), (40000 + 639) / 640) << zu_a2x_last_error();
}

INSTANTIATE_TEST_SUITE_P(Cases, A2xRelease,
                         ::testing::Values(ReleaseCase{"legacy", nullptr, 12}, ReleaseCase{"short", nullptr, 12},
                                           ReleaseCase{"legacy", "-5", 0}, ReleaseCase{"legacy", "20", 20},
                                           ReleaseCase{"short", "4", 4}));

INSTANTIATE_TEST_SUITE_P(Frontends, A2xFrontend, ::testing::Values("legacy", "short"));

TEST(A2xStream, TotalIsMinusOneUntilFinishThenCeilOfSamplesOverHop) {
  if (runInChild(legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  struct Case {
    int samples, total;
  };
  for (const Case c : {Case{1, 1}, Case{640, 1}, Case{641, 2}, Case{0, 0}, Case{12800, 20}}) {
    zu_a2x_reset(a.get(), 0, 1, 1);
    const std::vector<float> audio = speech(std::max(c.samples, 1), 1);
    EXPECT_EQ(zu_a2x_push(a.get(), audio.data(), c.samples), 1);
    EXPECT_EQ(zu_a2x_total(a.get()), -1);
    zu_a2x_finish(a.get());
    EXPECT_EQ(zu_a2x_total(a.get()), c.total) << c.samples;
    Pulled p;
    pullInto(a.get(), p, 3);
    EXPECT_EQ(p.frames(), c.total) << c.samples;
  }
}

// Base-row walk: the driver frame whose recorded keypoints carry each output frame.
TEST(A2xStream, BaseRowsWalkForwardBackwardAndPingPong) {
  if (runInChild(legacyEnv())) return;
  struct Case {
    int nt, start, dir, loop;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {5, 0, 1, 0, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3}},
      {5, 0, -1, 1, {0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4}},
      {5, 0, 1, 1, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}},
      {5, 2, -1, 0, {2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1}},
      {1, 3, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  const std::vector<float> audio = speech(12 * 640, 2);
  for (const Case& c : cases) {
    const std::string dir = kitDir("engine_nt" + std::to_string(c.nt), "engine --nt " + std::to_string(c.nt));
    A2xPtr a(zu_a2x_create(dir.c_str(), 1));
    ASSERT_TRUE(a) << zu_a2x_last_error();
    EXPECT_EQ(zu_a2x_nt(a.get()), c.nt);
    zu_a2x_reset(a.get(), c.start, c.dir, c.loop);
    zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
    zu_a2x_finish(a.get());
    Pulled p;
    pullInto(a.get(), p, 5);
    EXPECT_EQ(p.idx, c.expected) << "nt " << c.nt << " start " << c.start << " dir " << c.dir << " loop " << c.loop;
    const std::vector<float> base = readF32(dir + "/xs_target.bin");
    for (int f = 0; f < p.frames(); ++f)
      ASSERT_EQ(0, std::memcmp(&p.xs[f * 63], &base[static_cast<size_t>(p.idx[f]) * 63], 63 * sizeof(float)));
  }
}

TEST(A2xStream, ResetWithNegativeStartContinuesTheWalk) {
  if (runInChild(legacyEnv())) return;
  const std::string dir = kitDir("engine_nt5", "engine --nt 5");
  A2xPtr a(zu_a2x_create(dir.c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(3 * 640, 2);
  zu_a2x_reset(a.get(), 1, 1, 0);
  zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a.get());
  Pulled first;
  pullInto(a.get(), first);
  EXPECT_EQ(first.idx, (std::vector<int>{1, 2, 3}));
  zu_a2x_reset(a.get(), -1, 1, 0);
  zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a.get());
  Pulled second;
  pullInto(a.get(), second);
  EXPECT_EQ(second.idx, (std::vector<int>{4, 3, 2}));
}

// A second utterance after reset computes its own features: the same audio gives the same rows.
TEST(A2xStream, ResetStartsAFreshUtterance) {
  if (runInChild(legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> one = speech(5 * 16000, 21), two = speech(5 * 16000, 22, 0.6f);
  const Pulled first = streamWith(a.get(), two, Pushes::OneCall);
  zu_a2x_reset(a.get(), 0, 1, 1);
  streamWith(a.get(), one, Pushes::Random, 5);
  zu_a2x_reset(a.get(), 0, 1, 1);
  expectIdentical(first, streamWith(a.get(), two, Pushes::OneCall), "same utterance after reset");
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// Ten minutes of audio pushed and pulled live: trimming keeps every buffer bounded, so the
// resident size after ten minutes stays near the one after ten seconds.
TEST_P(A2xFrontend, TenMinuteStreamKeepsMemoryBounded) {
  if (zu::testcommon::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident: the resident size says nothing here";
  if (runInChild(env())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const int second = 16000;
  const std::vector<float> chunk = speech(second, 51);
  Pulled p;
  ResidentWatch resident;
  int pulled = 0;
  for (int s = 1; s <= 600; ++s) {
    ASSERT_EQ(zu_a2x_push(a.get(), chunk.data(), second), 1);
    p = Pulled();
    pulled += pullInto(a.get(), p, 32);
    resident.afterSecond(s);
  }
  zu_a2x_finish(a.get());
  p = Pulled();
  pulled += pullInto(a.get(), p, 32);
  EXPECT_EQ(pulled, 600 * 25) << zu_a2x_last_error();
  // Flat: unbounded buffers would hold ~15 000 frames of 9 216 features, over 500 MiB.
  resident.expectFlat(std::string(GetParam()) + " frontend");
}

}  // namespace
}  // namespace zu::test
