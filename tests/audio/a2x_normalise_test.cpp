// Window normalisation and half rounding against plain renderings of their formulas, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/zu_a2x_w2v.h"
#include "base/zu_half.h"

namespace {

// mean and variance in double, added one value at a time; scale in float; result in double.
std::vector<float> plainNormalise(const std::vector<float>& x) {
  const size_t n = x.size();
  double sum = 0.0;
  for (float v : x) sum += v;
  const double m = sum / static_cast<double>(n);
  double sq = 0.0;
  for (float v : x) sq += (v - m) * (v - m);
  const float var = static_cast<float>(sq / static_cast<double>(n));
  const float s = 1.0f / std::sqrt(var + 1e-7f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>((x[i] - m) * static_cast<double>(s));
  return out;
}

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

TEST(A2xNormalise, MatchesThePlainFormulaBitForBit) {
  std::mt19937 rng(2024);
  struct Case {
    const char* name;
    size_t n;
    float scale;
    float offset;
  };
  const Case cases[] = {
      {"8 s window", 128000, 0.3f, 0.0f},   {"2 s window", 32000, 0.05f, 0.01f}, {"loud", 32000, 30000.0f, 0.0f},
      {"quiet", 32000, 1e-6f, 0.0f},        {"offset", 4097, 0.001f, 0.5f},      {"short odd", 33, 1.0f, -0.2f},
      {"one value", 1, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    std::normal_distribution<float> d(c.offset, c.scale);
    std::vector<float> x(c.n);
    for (float& v : x) v = d(rng);
    std::vector<float> got = x;
    zu::a2x::normalizeWindow(got.data(), got.size());
    expectSameBits(got, plainNormalise(x), c.name);
  }
}

TEST(A2xNormalise, SilenceConstantAndRoundingTieWindows) {
  const float tie = 1.0f + std::ldexp(1.0f, -12);
  std::vector<std::vector<float>> windows = {
      std::vector<float>(32000, 0.0f),
      std::vector<float>(32000, 0.25f),
      {tie, -tie},
  };
  // A 16-bit PCM-like window: every value a multiple of 1/32768.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  std::vector<float> p(128000);
  for (float& v : p) v = static_cast<float>(pcm(rng)) / 32768.0f;
  windows.push_back(p);
  for (const auto& x : windows) {
    std::vector<float> got = x;
    zu::a2x::normalizeWindow(got.data(), got.size());
    expectSameBits(got, plainNormalise(x), "window");
  }
}

TEST(A2xNormalise, GivenSumContinuesTheSequentialSum) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> x(32000);
  for (float& v : x) v = d(rng);
  // The sum of a window continued from its first part equals the whole sum added in one go.
  const double head = zu::a2x::sequentialSum(x.data(), 12345, 0.0);
  const double whole = zu::a2x::sequentialSum(x.data() + 12345, x.size() - 12345, head);
  std::vector<float> got(x.size());
  zu::a2x::normalizeWindowWithSum(x.data(), got.data(), x.size(), whole);
  expectSameBits(got, plainNormalise(x), "continued sum");
}

TEST(A2xHalfRound, BatchEqualsTheScalarRuleWithFlushToZero) {
  std::mt19937 rng(5);
  std::vector<float> x;
  for (float v : {0.0f, -0.0f, 1.0f, 65504.0f, 65520.0f, -65520.0f, 6.1035156e-05f /* smallest normal */,
                  6.0e-05f /* subnormal half */, -3.0e-08f, INFINITY, -INFINITY, NAN})
    x.push_back(v);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t u = bits(rng);
    float f;
    std::memcpy(&f, &u, 4);
    x.push_back(f);
  }
  std::vector<float> got(x.size());
  zu::a2x::halfRoundFtz(x.data(), got.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float want = zu::a2x::halfRoundFtz(x[i]);
    ASSERT_EQ(bitsOf(got[i]), bitsOf(want)) << "input bits " << std::hex << bitsOf(x[i]);
  }
  // Flush to zero: a value that rounds to a subnormal half comes back as a signed zero.
  EXPECT_EQ(bitsOf(zu::a2x::halfRoundFtz(6.0e-05f)), 0u);
  EXPECT_EQ(bitsOf(zu::a2x::halfRoundFtz(-3.0e-08f)), 0x80000000u);
  EXPECT_EQ(zu::a2x::halfRoundFtz(1.0f / 3.0f), 0.333251953125f);
}

}  // namespace
