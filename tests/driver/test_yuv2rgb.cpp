// Row conversion 4:2:0 YUV -> RGB24 against the reference formula, on every compiled target.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/zu_yuv2rgb_simd.h"
#include "yuv_reference.h"

namespace {

struct Pixel {
  int Y, U, V;
  int R, G, B;
};

std::vector<uint8_t> convertOne(int Y, int U, int V) {
  const uint8_t y[2] = {static_cast<uint8_t>(Y), static_cast<uint8_t>(Y)};
  const uint8_t u[1] = {static_cast<uint8_t>(U)};
  const uint8_t v[1] = {static_cast<uint8_t>(V)};
  std::vector<uint8_t> rgb(6, 0xAB);
  zu::simd::yuv420RowToRgb24(y, u, v, 2, 1, rgb.data());
  return rgb;
}

TEST(Yuv420Row, KnownValues) {
  const Pixel table[] = {
      {16, 128, 128, 0, 0, 0},         // black
      {235, 128, 128, 255, 255, 255},  // white
      {81, 90, 240, 255, 0, 0},        // saturated red
      {0, 128, 128, 0, 0, 0},          // below black clamps to 0
      {255, 128, 128, 255, 255, 255},  // above white clamps to 255
      {126, 128, 128, 128, 128, 128},  // mid grey: (298*110 + 128) >> 8 = 128
  };
  for (const Pixel& p : table) {
    const auto rgb = convertOne(p.Y, p.U, p.V);
    SCOPED_TRACE("Y=" + std::to_string(p.Y) + " U=" + std::to_string(p.U) + " V=" + std::to_string(p.V));
    EXPECT_EQ(rgb[0], p.R);
    EXPECT_EQ(rgb[1], p.G);
    EXPECT_EQ(rgb[2], p.B);
    EXPECT_EQ(rgb[3], p.R);
  }
}

// Every (Y, U, V) triple on a coarse grid plus the extremes, against the 64-bit reference.
void checkWholeValueRange() {
  std::vector<uint8_t> y, u, v;
  for (int Y = 0; Y < 256; Y += 3)
    for (int U = 0; U < 256; U += 5)
      for (int V = 0; V < 256; V += 5) {
        y.push_back(static_cast<uint8_t>(Y));
        y.push_back(static_cast<uint8_t>(255 - Y));
        u.push_back(static_cast<uint8_t>(U));
        v.push_back(static_cast<uint8_t>(V));
      }
  const int width = static_cast<int>(y.size());
  std::vector<uint8_t> rgb(3 * y.size());
  zu::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, rgb.data());
  for (int x = 0; x < width; ++x) {
    uint8_t want[3];
    zu_test::canvasRgb(y[x], u[x / 2], v[x / 2], want);
    ASSERT_EQ(rgb[3 * x], want[0]) << "x=" << x;
    ASSERT_EQ(rgb[3 * x + 1], want[1]) << "x=" << x;
    ASSERT_EQ(rgb[3 * x + 2], want[2]) << "x=" << x;
  }
}

TEST(Yuv420Row, WholeValueRangeMatchesReference) { checkWholeValueRange(); }

// Random rows of every width from 1 to 130 with planar and interleaved chroma. The buffers are
// cut exactly to the samples the row needs (any over-read lands outside them under a memory
// checker), and the byte after the row must stay untouched.
void checkRandomRows() {
  std::mt19937 rng(1234);
  for (int chromaStep : {1, 2}) {
    for (int width = 1; width <= 130; ++width) {
      const int pairs = (width + 1) / 2;
      std::vector<uint8_t> y(static_cast<size_t>(width));
      std::vector<uint8_t> chroma(static_cast<size_t>(pairs * chromaStep + (chromaStep == 2 ? 0 : pairs)));
      for (auto& b : y) b = static_cast<uint8_t>(rng());
      for (auto& b : chroma) b = static_cast<uint8_t>(rng());
      const uint8_t* u = chroma.data();
      const uint8_t* v = chromaStep == 2 ? chroma.data() + 1 : chroma.data() + pairs;
      std::vector<uint8_t> rgb(3 * static_cast<size_t>(width) + 1, 0x5A);
      zu::simd::yuv420RowToRgb24(y.data(), u, v, width, chromaStep, rgb.data());
      for (int x = 0; x < width; ++x) {
        const int c = (x / 2) * chromaStep;
        uint8_t want[3];
        zu_test::canvasRgb(y[x], u[c], v[c], want);
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(rgb[3 * x + k], want[k]) << "width=" << width << " step=" << chromaStep << " x=" << x << " k=" << k;
      }
      ASSERT_EQ(rgb.back(), 0x5A) << "wrote past the row, width=" << width;
    }
  }
}

TEST(Yuv420Row, OddWidthUsesLastChromaSample) {
  // Width 5: pixel 4 reads chroma sample 2, which differs from sample 1.
  const uint8_t y[5] = {100, 100, 100, 100, 100};
  const uint8_t u[3] = {128, 128, 60};
  const uint8_t v[3] = {128, 128, 200};
  uint8_t rgb[15];
  zu::simd::yuv420RowToRgb24(y, u, v, 5, 1, rgb);
  uint8_t want[3];
  zu_test::canvasRgb(100, 60, 200, want);
  EXPECT_EQ(rgb[12], want[0]);
  EXPECT_EQ(rgb[13], want[1]);
  EXPECT_EQ(rgb[14], want[2]);
  EXPECT_NE(rgb[12], rgb[9]);
}

TEST(Yuv420Row, EveryCompiledTargetMatchesReference) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  std::set<std::string> ran;
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string name = zu::simd::yuv420RowTarget();
    EXPECT_EQ(name, hwy::TargetName(target));
    SCOPED_TRACE("target " + name);
    checkRandomRows();
    checkWholeValueRange();
    ran.insert(name);
  }
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_EQ(ran.size(), targets.size());
  std::printf("[targets] yuv420RowToRgb24 checked on:");
  for (const auto& n : ran) std::printf(" %s", n.c_str());
  std::printf("\n");
}

}  // namespace
