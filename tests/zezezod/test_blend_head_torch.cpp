// The blend head forward against the training framework's own conv2d, bilinear interpolate
// (half-pixel centres) and softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "teeth_synth.h"
#include "teeth_test_util.h"
#include "zezezod/zu_blend_head.h"

using namespace teeth_test;

namespace {

// Runs the blend head on seeded random inputs and compares its output with that of a Python
// reference script that needs torch. Weights and inputs go to the script as headerless files of
// raw values in a scratch directory, and its synth and weight planes come back the same way, so
// both sides must agree on order and sizes. The C++ forward then runs on the same vectors, and the
// largest difference decides.
template <class T>
void writeVector(const std::string& path, const std::vector<T>& v) {
  std::vector<uint8_t> bytes(v.size() * sizeof(T));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  writeFile(path, bytes);
}

std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> b = readBytes(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

}  // namespace

TEST(BlendHeadFramework, ForwardMatchesTheFrameworkWithin1e5) {
  if (!torchAvailable())
    GTEST_SKIP() << "python3-torch is not installed (" << ZU_PYTHON << " cannot import torch); scripts/setup.sh installs it";
  const int count = 5, H = 16, W = 24, F = H * W;
  const auto head = seededHead(31, false);
  const auto [cands, query, support] = randomBlendInputs(count, F, 32, 5);

  const std::string dir = scratchDir("blend_head_torch");
  std::vector<float> weights;
  // The file carries no names or shapes, so this order is part of the contract with the script.
  // Swapping two tensors would shift the values it reads.
  for (const auto* t : {&head.cand0_w, &head.cand0_b, &head.cand2_w, &head.cand2_b, &head.cand4_w, &head.cand4_b})
    weights.insert(weights.end(), t->begin(), t->end());
  writeVector(dir + "/weights.f32", weights);
  writeVector(dir + "/cands.f32", cands);
  writeVector(dir + "/query.f32", query);
  writeVector(dir + "/support.u8", support);
  const std::string script = pythonCommand("tests/zezezod/fixtures/blend_head_reference.py",
                                           "'" + dir + "' " + std::to_string(count) + " " + std::to_string(H) + " " +
                                               std::to_string(W));
  ASSERT_EQ(errorOf([&] { runOrThrow(script, "blend_head_reference.py failed"); }), zu::testcommon::kNoError);
  const std::vector<float> wantSynth = readFloats(dir + "/synth.f32");
  const std::vector<float> wantWeights = readFloats(dir + "/weights.f32.out");
  // With F = 16 * 24 = 384 this expects 1152 synth values and 6 * 384 = 2304 weights, one plane
  // more than there are candidates.
  ASSERT_EQ(wantSynth.size(), 3u * F);
  ASSERT_EQ(wantWeights.size(), static_cast<size_t>(count + 1) * F);

  zu::tessera::BlendHeadForward forward(head, H, W, count);
  std::vector<float> synth(3 * F), gotWeights(static_cast<size_t>(count + 1) * F);
  forward.forward(cands.data(), count, query.data(), support.data(), synth.data(), gotWeights.data());
  double worst = 0.0, spread = 0.0;
  for (size_t i = 0; i < synth.size(); ++i) worst = std::max(worst, std::fabs(double(synth[i]) - wantSynth[i]));
  for (size_t i = 0; i < gotWeights.size(); ++i)
    worst = std::max(worst, std::fabs(double(gotWeights[i]) - wantWeights[i]));
  // Compares the first two reference weight planes. Were they alike, a forward that mixed up these
  // candidates could still match.
  for (int p = 0; p < F; ++p) spread = std::max(spread, std::fabs(double(wantWeights[p]) - wantWeights[F + p]));
  EXPECT_LT(worst, 1e-5);
  EXPECT_GT(spread, 1e-3) << "the reference weights should differ between candidates";
}
