// The test networks make louder speech open the mouth, so a rendered result can be judged by
// eye: the gap between the lower and the upper lip follows the frame's loudness.
#include <gtest/gtest.h>

#include <cmath>

#include "a2x_fixture.h"
#include "a2x_handle.h"

namespace zu::test {
namespace {

class A2xMouth : public ::testing::TestWithParam<const char*> {};

TEST_P(A2xMouth, LouderSpeechOpensTheMouth) {
  const bool isShort = std::string(GetParam()) == "short";
  if (runInChild(isShort ? shortEnv() : legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  // Half a second loud, half a second almost silent, for 8 s.
  const int n = 8 * 16000;
  std::vector<float> audio = speech(n, 71, 0.5f);
  for (int i = 0; i < n; ++i)
    if ((i / 8000) % 2 == 0) audio[static_cast<size_t>(i)] *= 0.05f;
  zu_a2x_push(a.get(), audio.data(), n);
  zu_a2x_finish(a.get());
  Pulled p;
  pullInto(a.get(), p);
  ASSERT_EQ(p.frames(), n / 640) << zu_a2x_last_error();
  // Per frame: log energy of its audio against the lip gap (lower lip y minus upper lip y; y
  // grows downwards).
  std::vector<double> energy, gap;
  double loud = 0, quiet = 0;
  int loudN = 0, quietN = 0;
  for (int f = 0; f < p.frames(); ++f) {
    double e = 1e-9;
    for (int i = f * 640; i < f * 640 + 640; ++i) e += double(audio[static_cast<size_t>(i)]) * audio[static_cast<size_t>(i)];
    double lower = 0, upper = 0;
    for (int r = 16; r < 20; ++r) lower += p.xd[f * 63 + r * 3 + 1];
    for (int r = 12; r < 16; ++r) upper += p.xd[f * 63 + r * 3 + 1];
    energy.push_back(std::log(e));
    gap.push_back((lower - upper) / 4);
    (((f * 640) / 8000) % 2 == 1 ? loud : quiet) += gap.back();
    (((f * 640) / 8000) % 2 == 1 ? loudN : quietN) += 1;
  }
  double me = 0, mg = 0;
  for (size_t i = 0; i < gap.size(); ++i) me += energy[i], mg += gap[i];
  me /= gap.size();
  mg /= gap.size();
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < gap.size(); ++i) {
    sxy += (energy[i] - me) * (gap[i] - mg);
    sxx += (energy[i] - me) * (energy[i] - me);
    syy += (gap[i] - mg) * (gap[i] - mg);
  }
  const double corr = sxy / std::sqrt(sxx * syy);
  loud /= loudN;
  quiet /= quietN;
  std::printf("%s frontend: mean lip gap %.4f loud, %.4f quiet; loudness-gap correlation %.3f\n", GetParam(), loud,
              quiet, corr);
  EXPECT_GT(corr, 0.5);
  EXPECT_GT(loud, quiet + 0.02);
  EXPECT_GT(quiet, 0.0) << "quiet frames cross the lips";
}

INSTANTIATE_TEST_SUITE_P(Frontends, A2xMouth, ::testing::Values("legacy", "short"));

}  // namespace
}  // namespace zu::test
