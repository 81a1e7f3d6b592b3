// The motion engine against the numpy reference of the whole algorithm (tools/bundlekit/
// motion_ref.py), frame by frame over a clip of four motion chunks: STFT bands, conditioning rows,
// motion rows after cross-fade and smoothing, and the emitted keypoints, for several push patterns
// and for the finish-first road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "audio/zu_motion_engine.h"
#include "audio/zu_motion_stft.h"
#include "motion_fixture.h"

namespace zu::test {
namespace {

using motion::kCond;
using motion::kKp;
using motion::kMotion;

constexpr float kTol = 1e-4f;
constexpr int kClipSamples = 16000 * 10 + 333;  // 251 frames: four chunks, the last one padded

const std::vector<float>& clip() {
  static const std::vector<float> audio = [] {
    std::vector<float> a = speech(kClipSamples, 3, 0.3f);
    // A louder second half, so the lips open further there.
    for (size_t i = a.size() / 2; i < a.size(); ++i) a[i] *= 2.0f;
    return a;
  }();
  return audio;
}

const MotionReference& reference() {
  static const MotionReference r = motionReference(motionKit(), clip());
  return r;
}

// How a test feeds the stream: the sizes of successive pushes (cycled), and whether every push is
// followed by a pull of whatever is ready.
struct PushPattern {
  const char* name;
  std::vector<int> sizes;
  bool pullAfterPush;
  bool finishFirst;
};

std::ostream& operator<<(std::ostream& os, const PushPattern& p) { return os << p.name; }

class MotionReferenceTest : public ::testing::TestWithParam<PushPattern> {};

TEST_P(MotionReferenceTest, EveryRowAndKeypointMatchesTheNumpyReference) {
  const PushPattern& p = GetParam();
  const MotionReference& ref = reference();
  const std::vector<float>& audio = clip();
  motion::MotionEngine e(motionKit(), 1, "");
  MotionPulled got;
  size_t at = 0;
  for (size_t k = 0; at < audio.size(); ++k) {
    const int n = std::min<int>(p.sizes[k % p.sizes.size()], static_cast<int>(audio.size() - at));
    e.push(audio.data() + at, n);
    at += static_cast<size_t>(n);
    if (p.pullAfterPush && !p.finishFirst) pullAll(e, got);
  }
  e.finish();
  pullAll(e, got);

  ASSERT_EQ(ref.frames, 251);
  ASSERT_EQ(e.total(), ref.frames);
  ASSERT_EQ(got.idx.size(), static_cast<size_t>(ref.frames));
  EXPECT_EQ(got.idx, ref.idx);
  ASSERT_EQ(static_cast<size_t>(e.conditioningRows()) * kCond, ref.cond.size());
  ASSERT_EQ(e.firstConditioningRow(), 0);  // a 10 s clip keeps every row
  for (int r = 0; r < e.conditioningRows(); ++r)
    ASSERT_LE(maxAbsDiff(e.conditioningRow(r), &ref.cond[static_cast<size_t>(r) * kCond], kCond), kTol) << "row " << r;
  ASSERT_EQ(static_cast<size_t>(e.motionRows()) * kMotion, ref.resPost.size());
  for (int r = 0; r < e.motionRows(); ++r) {
    ASSERT_LE(maxAbsDiff(e.motionRow(r), &ref.resPost[static_cast<size_t>(r) * kMotion], kMotion), kTol) << "motion " << r;
    ASSERT_LE(maxAbsDiff(e.finalRow(r), &ref.final[static_cast<size_t>(r) * kMotion], kMotion), kTol) << "final " << r;
  }
  for (int f = 0; f < ref.frames; ++f) {
    const size_t o = static_cast<size_t>(f) * kKp;
    ASSERT_LE(maxAbsDiff(&got.xs[o], &ref.xs[o], kKp), kTol) << "xs of frame " << f;
    ASSERT_LE(maxAbsDiff(&got.xd[o], &ref.xd[o], kKp), kTol) << "xd of frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PushPatterns, MotionReferenceTest,
    ::testing::Values(PushPattern{"OneFrameEach", {640}, true, false},
                      PushPattern{"UnevenBlocks", {1, 4999, 640, 17, 3000, 12345, 260}, true, false},
                      PushPattern{"WholeClipThenPull", {kClipSamples}, true, false},
                      PushPattern{"FinishFirst", {2048}, false, true}),
    [](const ::testing::TestParamInfo<PushPattern>& info) { return std::string(info.param.name); });

TEST(MotionStft, BandsOfEveryStepMatchTheReference) {
  const MotionReference& ref = reference();
  const motion::MotionFiles files = motion::loadMotionFiles(motionKit());
  const motion::BandProjection projection(files.binmat.data());
  const std::vector<float>& audio = clip();
  const size_t perStep = static_cast<size_t>(motion::kBands) * motion::kStftFrames;
  const int steps = static_cast<int>(ref.bands.size() / perStep);
  ASSERT_EQ(steps, 51);
  std::vector<float> bands(perStep);
  for (int s = 0; s < steps; ++s) {
    motion::analysisBands(audio.data(), 0, static_cast<int64_t>(audio.size()), 5 * s, files.window.data(),
                          projection, bands.data());
    ASSERT_LE(maxAbsDiff(bands.data(), &ref.bands[static_cast<size_t>(s) * perStep], perStep), kTol) << "step " << s;
  }
}

TEST(MotionStft, Fft512MagnitudesEqualAPlainDft) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g;
  std::vector<double> x(512), mag(257);
  for (double& v : x) v = g(rng);
  x[3] += 40.0;  // one large sample, so small bins sit beside large ones
  motion::realFft512Magnitudes(x.data(), mag.data());
  for (int k = 0; k < 257; ++k) {
    double re = 0.0, im = 0.0;
    for (int n = 0; n < 512; ++n) {
      re += x[n] * std::cos(2.0 * M_PI * k * n / 512.0);
      im -= x[n] * std::sin(2.0 * M_PI * k * n / 512.0);
    }
    EXPECT_NEAR(mag[k], std::hypot(re, im), 1e-9) << "bin " << k;
  }
}

// The projection over each band's span of non-zero weights sums exactly what the dense sum over
// all 257 bins does, for a matrix with gaps inside bands and a band with no weight at all.
TEST(MotionStft, BandProjectionEqualsTheDenseSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> binmat(257 * 80, 0.0f);
  for (int m = 0; m < 80; ++m) {
    if (m == 17) continue;  // empty band
    const int lo = (m * 3) % 200, hi = lo + 1 + m % 50;
    for (int k = lo; k <= hi; ++k) binmat[static_cast<size_t>(k) * 80 + m] = (k % 4 == 1) ? 0.0f : u(rng);
  }
  std::vector<double> mag(257), acc(80);
  for (double& v : mag) v = 10.0 * u(rng);
  motion::BandProjection(binmat.data()).apply(mag.data(), acc.data());
  for (int m = 0; m < 80; ++m) {
    double dense = 0.0;
    for (int k = 0; k < 257; ++k) dense += static_cast<double>(binmat[static_cast<size_t>(k) * 80 + m]) * mag[k];
    EXPECT_EQ(acc[m], dense) << "band " << m;
  }
}

// Louder speech opens the lips: the kit's motion network reads the audio features.
TEST(MotionKit, LouderSpeechOpensTheLipsFurther) {
  const MotionReference& ref = reference();
  const int lipY = 202 + 3 * 17 + 1;
  float quietMax = -1e9f, loudMax = -1e9f;
  for (int f = 0; f < ref.frames; ++f) {
    const float v = ref.rows[static_cast<size_t>(f) * kMotion + lipY];
    (f < ref.frames / 2 - 5 ? quietMax : loudMax) = std::max(f < ref.frames / 2 - 5 ? quietMax : loudMax, v);
  }
  EXPECT_GT(loudMax, quietMax + 0.01f);
}

}  // namespace
}  // namespace zu::test
