// The engine against a numpy reference of the whole chain (features, banded encoder with its
// position rule, recurrent decoder), and the reference's own teeth: breaking one rule in the
// reference moves it far away from the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "a2x_fixture.h"
#include "a2x_handle.h"

namespace zu::test {
namespace {


double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
  return m;
}

double fractionAbove(const std::vector<float>& a, const std::vector<float>& b, double limit) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += std::fabs(double(a[i]) - double(b[i])) > limit;
  return a.empty() ? 0.0 : double(n) / double(a.size());
}

// 12 s: past the 40 position rows (repeating half) and across three 8 s windows.
constexpr int kSamples = 12 * 16000 + 333;
// numpy and ONNX Runtime round a few float results differently; where such a value lands next
// to a half-precision rounding boundary the feature moves by one half step. The engine must
// agree with the reference to float precision almost everywhere and stay close everywhere.
constexpr double kTolerance = 5e-4;
constexpr double kTight = 1e-4;
constexpr double kTightShare = 0.05;

void expectMatches(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  std::printf("%s: max |diff| %.3g, share above %.0e: %.4f\n", what, maxAbsDiff(got, want), kTight,
              fractionAbove(got, want, kTight));
  EXPECT_LT(maxAbsDiff(got, want), kTolerance) << what;
  EXPECT_LT(fractionAbove(got, want, kTight), kTightShare) << what;
}

TEST(A2xReference, OfflineDeltasMatchNumpyAndEachBrokenRuleIsCaught) {
  if (runInChild(legacyEnv())) return;
  const std::string engine = defaultEngine();
  A2xPtr a(zu_a2x_create(engine.c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(kSamples, 3);
  const int F = (kSamples + 639) / 640;
  std::vector<float> out(static_cast<size_t>(F) * 63), wn(static_cast<size_t>(F));
  ASSERT_EQ(zu_a2x_deltas_wn(a.get(), audio.data(), kSamples, out.data(), wn.data(), F), F) << zu_a2x_last_error();

  const Reference ref = a2xReference(engine, audio, "--frontend legacy");
  expectMatches(out, ref.deltas, "deltas");
  expectMatches(wn, ref.wn, "wn");
  for (const char* mutation : {"mask", "pos", "state"}) {
    const Reference broken = a2xReference(engine, audio, std::string("--frontend legacy --mutate ") + mutation);
    EXPECT_GT(maxAbsDiff(out, broken.deltas), 10 * kTolerance)
        << "a reference with a broken " << mutation << " rule still matches: the check has no teeth";
    EXPECT_GT(fractionAbove(out, broken.deltas, kTight), 4 * kTightShare) << mutation;
  }
}

TEST(A2xReference, FinishedLegacyStreamEqualsOfflineDeltasPlusBase) {
  if (runInChild(legacyEnv())) return;
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(kSamples, 4);
  const int F = (kSamples + 639) / 640;
  std::vector<float> out(static_cast<size_t>(F) * 63);
  ASSERT_EQ(zu_a2x_deltas(a.get(), audio.data(), kSamples, out.data(), F), F);

  ASSERT_EQ(zu_a2x_push(a.get(), audio.data(), kSamples), 1);
  zu_a2x_finish(a.get());
  Pulled p;
  pullInto(a.get(), p, 50);
  ASSERT_EQ(p.frames(), F) << zu_a2x_last_error();
  double worst = 0;
  for (int f = 0; f < F; ++f)
    for (int j = 0; j < 63; ++j) {
      const float want = p.xs[f * 63 + j] + out[f * 63 + j];
      worst = std::max(worst, std::fabs(double(want) - p.xd[f * 63 + j]));
    }
  RecordProperty("stream_vs_offline_max_abs", std::to_string(worst));
  std::printf("finished legacy stream vs offline deltas: max |diff| = %.3g\n", worst);
  EXPECT_LT(worst, 1e-6);
}

TEST(A2xReference, ShortWindowStreamMatchesNumpy) {
  if (runInChild(shortEnv())) return;
  const std::string engine = defaultEngine();
  A2xPtr a(zu_a2x_create(engine.c_str(), 1));
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::vector<float> audio = speech(kSamples, 5);
  const int F = (kSamples + 639) / 640;
  ASSERT_EQ(zu_a2x_push(a.get(), audio.data(), kSamples), 1);
  zu_a2x_finish(a.get());
  Pulled p;
  pullInto(a.get(), p, 64);
  ASSERT_EQ(p.frames(), F) << zu_a2x_last_error();
  std::vector<float> deltas(p.xd.size());
  for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = p.xd[i] - p.xs[i];
  const Reference ref = a2xReference(engine, audio, "--frontend short");
  expectMatches(deltas, ref.deltas, "deltas");
  expectMatches(p.wn, ref.wn, "wn");
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// Silence priming warms the decoder on the zero-window embedding; the primed feedback is where
// every utterance (and the offline deltas) start.
struct PrimeCase {
  const char* env;  // ZU_A2X_SILENCE_PRIME, null: unset (the meta asks for 5)
  int primed;       // frames expected, 0: none
};
void PrintTo(const PrimeCase& c, std::ostream* os) {
  *os << "ZU_A2X_SILENCE_PRIME=" << (c.env ? c.env : "(unset)") << " primes " << c.primed;
}

class A2xSilencePrime : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(A2xSilencePrime, PrimedStateMatchesNumpyAndStartsEveryUtterance) {
  const PrimeCase c = GetParam();
  auto env = legacyEnv();
  env[4].second = c.env ? std::optional<std::string>(c.env) : std::nullopt;
  if (runInChild(env)) return;
  const std::string engine = kitDir("engine_prime5", "engine --silence-prime 5");
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(engine.c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  const std::string line = "[zu_a2x] silence-primed AR state cached (" + std::to_string(c.primed) + " frames)\n";
  EXPECT_EQ(err.find(line) != std::string::npos, c.primed > 0) << err;
  const std::vector<float> audio = speech(2 * 16000, 41);
  std::vector<float> out(50 * 63);
  ASSERT_EQ(zu_a2x_deltas(a.get(), audio.data(), static_cast<int>(audio.size()), out.data(), 50), 50);
  const Reference ref = a2xReference(engine, audio, "--prime " + std::to_string(c.primed));
  expectMatches(out, ref.deltas, "primed deltas");
  if (c.primed > 0) {
    const Reference cold = a2xReference(engine, audio, "--prime 0");
    EXPECT_GT(maxAbsDiff(out, cold.deltas), 10 * kTolerance) << "priming left no trace";
  }
  // Each live utterance starts from the same primed feedback.
  for (int utterance = 0; utterance < 2; ++utterance) {
    zu_a2x_reset(a.get(), 0, 1, 1);
    zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
    zu_a2x_finish(a.get());
    Pulled p;
    pullInto(a.get(), p);
    ASSERT_EQ(p.frames(), 50);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(p.xd[i], p.xs[i] + out[i], 1e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, A2xSilencePrime,
                         ::testing::Values(PrimeCase{nullptr, 5}, PrimeCase{"0", 0}, PrimeCase{"300", 200}));

}  // namespace
}  // namespace zu::test
