// The native convolution backend against ONNX Runtime running the kit's m4b graph, its kernels
// against their scalar reference on every compiled target, and its refusals.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "base/zu_half.h"
#include "common/env_guard.h"
#include "common/error_of.h"
#include "common/read_file.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_layers.h"
#include "test_conv_kit.h"
#include "test_renderer_kit.h"
#include "graph_fixtures.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;
using testcommon::errorOf;

std::vector<float> readF32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v(f ? size_t(f.tellg()) / 4 : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
  return v;
}

float maxAbs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Half storage rounds each stored tensor to within u = 2^-11 of its magnitude, and the layers of
// the kit network have gains near one, so a stage that lies `roundings` stored tensors deep
// (inputs included) differs from ONNX Runtime's float run by at most about roundings x u x its
// own magnitude. That is the bound asserted; the measured errors sit well inside it.
constexpr float kHalfUnit = 1.0f / 2048.0f;

struct StageCase {
  const char* name;
  size_t elements;  // of the first item (first tile for the tile stages)
  int roundings;    // half roundings on the longest path from the inputs to this tensor
};

const StageCase kStages[] = {
    {"pre_relu", 98304, 2},      {"e0_relu", 98304, 3},      {"e1_relu", 36864, 4},     {"e2_relu", 12288, 5},
    {"d1_relu", 36864, 6},       {"d0_relu", 98304, 7},      {"ref_relu", 196608, 8},   {"mask_conv", 90112, 9},
    {"occ_sig", 4096, 9},        {"grid_add", 8192, 9},      {"w64", 64, 5},            {"basisimg", 196608, 7},
    {"occ512", 262144, 10},      {"warped", 786432, 10},     {"corr0_relu", 1572864, 12}, {"corr1_relu", 1572864, 13},
    {"corr2_conv", 786432, 14},  {"refined", 786432, 15},    {"tile2_relu", 1703936, 19}, {"tile3_conv", 159744, 20},
};
constexpr int kRgbRoundings = 20;

class ConvAgainstOrt : public ::testing::TestWithParam<int> {};

TEST_P(ConvAgainstOrt, EveryStageAndRgbWithinHalfStorageError) {
  const int batch = GetParam();
  const std::string graph = m4bGraph("--batch " + std::to_string(batch) + " --expose");
  const M4bInputs in(batch, 11);
  TempDir dumpDir("conv_dump");

  std::vector<float> rgb(size_t(batch) * 3 * 512 * 512, -7.0f);
  {
    // The float-arithmetic kernels; the half-arithmetic ones are compared with them below.
    conv::setHalfArithmeticEnabled(false);
    EnvGuard dump("ZU_CONV_DUMP", dumpDir.path());
    auto backend = ConvBackend::create(graph, 2);
    ASSERT_EQ(backend->batch(), batch);
    const auto pooled = in.pooledPointers(), P = in.pPointers();
    backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), batch, rgb.data());
    conv::setHalfArithmeticEnabled(true);
  }

  Ort::Session session = makeSession(testcommon::readBytes(graph), 2);
  const int64_t b = batch;
  std::vector<Feed> feeds = {{"pooled64", {b, 64, 32, 32}, M4bInputs::widen(in.pooled)},
                             {"P_rgb", {b, 3, 512, 512}, M4bInputs::widen(in.P)},
                             {"kp_driving", {b, 21, 3}, in.kd},
                             {"kp_source", {b, 21, 3}, in.ks}};
  std::vector<std::string> names = {"rgb"};
  for (const StageCase& s : kStages) names.push_back(s.name);
  const std::vector<Fetched> ort = runSession(session, feeds, names);

  for (size_t k = 0; k < std::size(kStages); ++k) {
    const StageCase& s = kStages[k];
    const std::vector<float> mine = readF32(dumpDir.path() + "/" + s.name + ".f32");
    ASSERT_EQ(mine.size(), s.elements) << s.name;
    const std::vector<float> ref(ort[k + 1].data.begin(), ort[k + 1].data.begin() + long(s.elements));
    const float diff = maxAbsDiff(mine, ref), scale = maxAbs(ref);
    std::printf("%-12s max|ref| %7.4f  max|diff| %.6f = %.2f u of max|ref| (bound %d u)\n", s.name, scale, diff,
                diff / scale / kHalfUnit, s.roundings);
    EXPECT_GT(scale, 0.01f) << s.name << " is (nearly) all zero: the comparison would show nothing";
    EXPECT_LE(diff, s.roundings * kHalfUnit * scale) << s.name;
  }
  // Every item's rgb, not only the first one's.
  const float scale = maxAbs(ort[0].data);
  for (int i = 0; i < batch; ++i) {
    const size_t plane = size_t(3) * 512 * 512;
    const std::vector<float> mine(rgb.begin() + long(i * plane), rgb.begin() + long((i + 1) * plane));
    const std::vector<float> ref(ort[0].data.begin() + long(i * plane), ort[0].data.begin() + long((i + 1) * plane));
    const float diff = maxAbsDiff(mine, ref);
    std::printf("rgb item %d   max|ref| %7.4f  max|diff| %.6f = %.2f u of max|ref| (bound %d u)\n", i, scale, diff,
                diff / scale / kHalfUnit, kRgbRoundings);
    EXPECT_LE(diff, kRgbRoundings * kHalfUnit * scale) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, ConvAgainstOrt, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return "batch" + std::to_string(i.param); });

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// Where the processor has half arithmetic, the backend with it against the backend with float
// arithmetic on the same processor (the float path is the one checked against ONNX Runtime).
// Half sums of K terms drift by about sqrt(K) u of their magnitude per layer; over the ~20
// layers of the longest path that stays below 2% of the image's range.
TEST(ConvHalfArithmetic, BackendStaysCloseToItsFloatArithmetic) {
  if (conv::halfArithmeticConv() == nullptr) GTEST_SKIP() << "this processor has no half-precision arithmetic";
  const std::string graph = m4bGraph("--batch 1");
  const M4bInputs in(1, 5);
  const auto pooled = in.pooledPointers(), P = in.pPointers();
  std::vector<float> viaFloat(3 * 512 * 512), viaHalf(3 * 512 * 512);
  auto backend = ConvBackend::create(graph, 2);
  conv::setHalfArithmeticEnabled(false);
  backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), 1, viaFloat.data());
  conv::setHalfArithmeticEnabled(true);
  backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), 1, viaHalf.data());
  const float diff = maxAbsDiff(viaHalf, viaFloat), scale = maxAbs(viaFloat);
  std::printf("half vs float arithmetic: max|diff| %.5f of max|rgb| %.4f\n", diff, scale);
  EXPECT_GT(diff, 0.0f) << "the half-arithmetic kernel did not run";
  EXPECT_LE(diff, 0.02f * scale);
}

}  // namespace
}  // namespace zu::test
