// Retrieval terms and the 3x3 convolution: every compiled SIMD variant against the scalar
// reference, and the reference against hand-worked values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/zu_half.h"
#include "base/zu_simd_scalar.h"
#include "test_simd_targets.h"

namespace {

using zu::test::floatBits;

std::vector<uint16_t> halves(std::initializer_list<float> values) {
  std::vector<uint16_t> out;
  for (float v : values) out.push_back(zu::half::fromFloat(v));
  return out;
}

// Three planes of n halves: mostly small pixel-like values, some large, an occasional infinity.
std::vector<uint16_t> randomPlanes(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<uint16_t> out(3 * n);
  for (size_t i = 0; i < out.size(); ++i) {
    float v = unit(rng);
    if (i % 11 == 0) v *= 3000.0f;
    if (i % 13 == 0) v = std::ldexp(v, -16);  // subnormal halves
    out[i] = zu::half::fromFloat(v);
  }
  return out;
}

TEST(SimdRetrieve, HandWorkedSinglePixel) {
  // d = |1 - 0| + |0.5 - 0| + |0.25 - 0| = 1.75; d / 3 = 0.58333 rounds to 1195 / 2048.
  const auto a = halves({1.0f, 0.5f, 0.25f});
  const auto b = halves({0.0f, 0.0f, 0.0f});
  const auto wHalf = halves({2.0f});
  const float wFloat[] = {2.0f};
  EXPECT_EQ(zu::simd::retrieveTermPooled(a.data(), b.data(), wHalf.data(), 1), 1195.0f / 1024.0f);
  EXPECT_EQ(zu::simd::retrieveTermExact(a.data(), b.data(), wFloat, 1), 1195.0f / 1024.0f);
  // Differences are rounded to half before the absolute value: 1 - 2^-12 is not a half and
  // rounds to 1 (tie to even), so d = 1 + 0 + 0 and d / 3 = 1/3 -> 1365 / 4096.
  const auto a2 = halves({1.0f, 0.0f, 0.0f});
  const std::vector<uint16_t> b2{zu::half::fromFloat(std::ldexp(1.0f, -12)), 0, 0};
  const float one[] = {1.0f};
  EXPECT_EQ(zu::simd::scalar::retrieveTermExactRange(a2.data(), b2.data(), one, 1, 0, 1), 1365.0f / 4096.0f);
  // The pooled product is rounded to half: 1365/4096 * 1.5 = 4095/8192 is exact, 1365/4096 * 1.1
  // (w = half(1.1) = 1126/1024) rounds.
  const auto w11 = halves({1.1f});
  const float expected = zu::half::round(1365.0f / 4096.0f * zu::half::toFloat(w11[0]));
  EXPECT_EQ(zu::simd::scalar::retrieveTermPooled(a2.data(), b2.data(), w11.data(), 1), expected);
  EXPECT_NE(expected, 1365.0f / 4096.0f * zu::half::toFloat(w11[0]));
}

// The terms are summed in float in pixel order; the data below makes any other order (lane-wise
// partial sums) give different bits, which the first assertion confirms.
TEST(SimdRetrieve, EveryTargetMatchesTheReferenceAndSumsInPixelOrder) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto targets = zu::test::allTargetKernels();
  ASSERT_FALSE(targets.empty());
  for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(16), size_t(33), size_t(1000), size_t(4103)}) {
    const auto a = randomPlanes(rng, n);
    const auto b = randomPlanes(rng, n);
    std::vector<uint16_t> wHalf(n);
    std::vector<float> wFloat(n);
    for (size_t i = 0; i < n; ++i) {
      const float scale = std::ldexp(1.0f, static_cast<int>(i % 24) - 8);
      wFloat[i] = unit(rng) * scale;
      wHalf[i] = zu::half::fromFloat(unit(rng) * std::ldexp(1.0f, static_cast<int>(i % 12) - 4));
    }
    const float pooled = zu::simd::scalar::retrieveTermPooled(a.data(), b.data(), wHalf.data(), n);
    const float exact = zu::simd::scalar::retrieveTermExactRange(a.data(), b.data(), wFloat.data(), n, 0, n);
    if (n >= 1000) {
      float lanes[8] = {};
      for (size_t i = 0; i < n; ++i) lanes[i % 8] += zu::simd::scalar::exactTerm(a.data(), b.data(), wFloat.data(), n, i);
      float laneSum = 0.0f;
      for (float l : lanes) laneSum += l;
      ASSERT_NE(floatBits(laneSum), floatBits(exact)) << "data does not tell the summation orders apart";
    }
    for (const zu::simd::Kernels* k : targets) {
      SCOPED_TRACE(std::string(k->target) + " n=" + std::to_string(n));
      EXPECT_EQ(floatBits(k->retrieveTermPooled(a.data(), b.data(), wHalf.data(), n)), floatBits(pooled));
      EXPECT_EQ(floatBits(k->retrieveTermExactRange(a.data(), b.data(), wFloat.data(), n, 0, n)), floatBits(exact));
      const size_t ranges[][2] = {{0, n / 2}, {n / 3, n}, {n / 4, n / 4 + 17 > n ? n : n / 4 + 17}, {n, n}};
      for (const auto& r : ranges) {
        const float want = zu::simd::scalar::retrieveTermExactRange(a.data(), b.data(), wFloat.data(), n, r[0], r[1]);
        EXPECT_EQ(floatBits(k->retrieveTermExactRange(a.data(), b.data(), wFloat.data(), n, r[0], r[1])), floatBits(want))
            << "range [" << r[0] << ", " << r[1] << ")";
      }
    }
    EXPECT_EQ(floatBits(zu::simd::retrieveTermExact(a.data(), b.data(), wFloat.data(), n)), floatBits(exact));
    EXPECT_EQ(floatBits(zu::simd::retrieveTermPooled(a.data(), b.data(), wHalf.data(), n)), floatBits(pooled));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(SimdConv, HandWorkedOnesKernel) {
  // 3x3 plane of ones, all-ones kernel, bias 0.5: the zero padding leaves 4 taps at corners,
  // 6 at edges and 9 in the middle.
  const std::vector<float> in(9, 1.0f);
  const std::vector<float> weight(9, 1.0f);
  const float bias = 0.5f;
  std::vector<float> out(9, -1.0f);
  zu::simd::conv3x3Range(in.data(), 1, 1, 3, 3, weight.data(), &bias, 1, out.data(), 0, 1);
  const float expected[] = {4.5f, 6.5f, 4.5f, 6.5f, 9.5f, 6.5f, 4.5f, 6.5f, 4.5f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(SimdConv, HandWorkedChannelsAndPlaneOrder) {
  // batch 2, cin 2, 1x4 planes, cout 2. Only the centre row of each kernel meets the single input
  // row. Output plane p = b * cout + o.
  const int batch = 2, cin = 2, h = 1, w = 4, cout = 2;
  std::vector<float> in(batch * cin * h * w);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);  // b0c0 1..4, b0c1 5..8, b1c0 9..12, b1c1 13..16
  std::vector<float> weight(cout * cin * 9, 0.0f);
  // o = 0: channel 0 takes the left neighbour, channel 1 the pixel itself * 2.
  weight[0 * 18 + 0 * 9 + 3] = 1.0f;
  weight[0 * 18 + 1 * 9 + 4] = 2.0f;
  // o = 1: channel 0 takes the right neighbour * -1.
  weight[1 * 18 + 0 * 9 + 5] = -1.0f;
  const float bias[] = {0.0f, 10.0f};
  std::vector<float> out(batch * cout * h * w, -100.0f);
  zu::simd::conv3x3Range(in.data(), batch, cin, h, w, weight.data(), bias, cout, out.data(), 0, batch * cout);
  const float expected[] = {
      10, 13, 16, 19,   // b0 o0: left(c0) + 2 * c1
      8, 7, 6, 10,      // b0 o1: 10 - right(c0)
      26, 37, 40, 43,   // b1 o0
      0, -1, -2, 10,    // b1 o1
  };
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(SimdConv, EveryTargetMatchesTheReferenceOnEverySlice) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const auto targets = zu::test::allTargetKernels();
  struct Shape {
    int batch, cin, h, w, cout;
  };
  // Widths on both sides of every vector length (4, 8, 16 lanes) and of two vectors; channel
  // counts that leave every partial block of output channels (7 = 4 + 2 + 1, 13 = 8 + 4 + 1).
  const Shape shapes[] = {{2, 7, 6, 40, 3},  {1, 3, 5, 1, 2},   {1, 2, 1, 2, 2},   {3, 16, 4, 17, 1},
                          {1, 1, 9, 3, 1},   {2, 2, 3, 64, 2},  {2, 5, 3, 8, 7},   {1, 4, 4, 9, 13},
                          {2, 3, 2, 15, 16}, {1, 3, 3, 16, 5},  {1, 2, 5, 31, 9},  {1, 2, 2, 32, 3},
                          {2, 16, 3, 33, 16}, {1, 7, 4, 48, 8}, {3, 2, 2, 4, 6},   {1, 1, 1, 1, 1}};
  for (const Shape& s : shapes) {
    const size_t plane = static_cast<size_t>(s.h) * s.w;
    std::vector<float> in(s.batch * s.cin * plane), weight(s.cout * s.cin * 9), bias(s.cout);
    for (float& v : in) v = unit(rng) * 4.0f;
    for (float& v : weight) v = unit(rng);
    for (float& v : bias) v = unit(rng);
    bias[0] = -0.0f;  // the sign of a zero start must come out the same too
    // An infinite weight makes the zero padding visible (inf * 0 is NaN): padded taps must be
    // taken as 0, not skipped, on every path.
    if (s.cin > 2) weight[0] = INFINITY;
    const int planes = s.batch * s.cout;
    std::vector<float> reference(planes * plane);
    zu::simd::scalar::conv3x3Range(in.data(), s.batch, s.cin, s.h, s.w, weight.data(), bias.data(), s.cout,
                                   reference.data(), 0, planes);
    // One pixel recomputed in double as a sanity check of the reference's arithmetic.
    double check = bias[0];
    for (int ci = 0; ci < s.cin; ++ci) {
      for (int ky = 1; ky < 3 && ky < s.h + 1; ++ky) {
        for (int kx = 1; kx < 3 && kx < s.w + 1; ++kx) {
          check += static_cast<double>(weight[ci * 9 + ky * 3 + kx]) * in[ci * plane + (ky - 1) * s.w + kx - 1];
        }
      }
    }
    if (s.cin > 2) {
      EXPECT_TRUE(std::isnan(reference[0])) << "the corner pixel meets the infinite weight through the padding";
    } else {
      EXPECT_NEAR(reference[0], check, 1e-4);
    }

    for (const zu::simd::Kernels* k : targets) {
      SCOPED_TRACE(std::string(k->target) + " shape " + std::to_string(s.batch) + "x" + std::to_string(s.cin) + "x" +
                   std::to_string(s.h) + "x" + std::to_string(s.w) + "->" + std::to_string(s.cout));
      // Computed in slices, as the pool splits it (slices start and end inside a batch item and
      // span several); every plane is written exactly by its slice.
      for (int sliceSize : {1, 2, 3, 5, planes}) {
        SCOPED_TRACE("slices of " + std::to_string(sliceSize));
        std::vector<float> out(planes * plane, 1234.0f);
        for (int begin = 0; begin < planes; begin += sliceSize) {
          const int end = std::min(begin + sliceSize, planes);
          k->conv3x3Range(in.data(), s.batch, s.cin, s.h, s.w, weight.data(), bias.data(), s.cout, out.data(), begin,
                          end);
          for (size_t i = end * plane; i < out.size(); ++i) ASSERT_EQ(out[i], 1234.0f) << "slice wrote past its planes";
        }
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(floatBits(out[i]), floatBits(reference[i])) << "element " << i;
      }
    }
  }
}

TEST(SimdDispatch, TargetNamesTheVariantInUse) {
  std::string tested;
  for (const zu::simd::Kernels* k : zu::test::allTargetKernels()) tested += std::string(" ") + k->target;
  hwy::SetSupportedTargetsForTest(0);
  const zu::simd::Kernels& k = zu::simd::dispatchedKernels();
  std::printf("SIMD targets compiled and runnable here:%s; dispatched: %s\n", tested.c_str(), k.target);
  EXPECT_STREQ(zu::simd::target(), k.target);
  EXPECT_NE((zu::simd::compiledTargets() & hwy::SupportedTargets()), 0);
}

// The report names the target the kernels run on under the current selection, one line per
// family, not the processor's best target.
TEST(SimdDispatch, ReportFollowsTheTargetInUse) {
  zu::test::forEachRunnableTarget([](const char* target) {
    const std::string report = zu::simd::dispatchReport();
    for (const char* family : {"half", "retrieve", "conv3x3"})
      EXPECT_NE(report.find(std::string("simd ") + family + " " + target + "\n"), std::string::npos) << report;
    size_t lines = 0;
    for (size_t at = 0; (at = report.find("simd ", at)) != std::string::npos; at = report.find('\n', at)) ++lines;
    EXPECT_EQ(lines, size_t(std::count(report.begin(), report.end(), '\n'))) << report;
  });
}

}  // namespace
