// The native convolution backend against ONNX Runtime running the kit's m4b graph, its kernels
// against their scalar reference on every compiled target, and its refusals.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>

#include "base/zu_half.h"
#include "common/env_guard.h"
#include "common/error_of.h"
#include "common/image_quality.h"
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
  size_t elements;  // of the first item (of one tile for the tile stages)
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

// One arithmetic road at one batch. A road's bound is its unit times the stage's roundings: on the
// bfloat16 road every convolution also rounds its inputs and weights to 8 significant bits, each
// within 2^-9 of its value, so a product is within 2^-8 = 8 half units; with the half storage that
// makes 9 half units per rounding.
struct RoadCase {
  conv::Arithmetic road;
  int batch;
  int units;  // half units per rounding on the path
};

// Shown by its road and batch in test listings.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << conv::arithmeticName(c.road) << " batch " << c.batch; }

class ConvAgainstOrt : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ConvAgainstOrt, EveryStageAndRgbWithinHalfStorageError) {
  const RoadCase& rc = GetParam();
  if (!conv::arithmeticAvailable(rc.road)) GTEST_SKIP() << conv::arithmeticName(rc.road) << " arithmetic: not on this processor";
  const int batch = rc.batch;
  const float unit = float(rc.units) * kHalfUnit;
  const std::string graph = m4bGraph("--batch " + std::to_string(batch) + " --expose");
  const M4bInputs in(batch, 11);
  TempDir dumpDir("conv_dump");

  std::vector<float> rgb(size_t(batch) * 3 * 512 * 512, -7.0f);
  {
    const conv::Arithmetic before = conv::arithmetic();
    conv::setArithmetic(rc.road);
    EnvGuard dump("ZU_CONV_DUMP", dumpDir.path());
    auto backend = ConvBackend::create(graph, 2);
    ASSERT_EQ(backend->batch(), batch);
    const auto pooled = in.pooledPointers(), P = in.pPointers();
    backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), batch, rgb.data());
    conv::setArithmetic(before);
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
    // The tile stages come for each of the six tiles (ONNX Runtime's tile t of the first item is
    // its item t x batch), the others once.
    const bool tiled = std::string(s.name).rfind("tile", 0) == 0;
    for (int t = 0; t < (tiled ? 6 : 1); ++t) {
      const std::string name = tiled ? std::string(s.name) + "_t" + std::to_string(t) : std::string(s.name);
      const std::vector<float> mine = readF32(dumpDir.path() + "/" + name + ".f32");
      ASSERT_EQ(mine.size(), s.elements) << name;
      const auto first = ort[k + 1].data.begin() + long(size_t(t) * size_t(batch) * s.elements);
      const std::vector<float> ref(first, first + long(s.elements));
      const float diff = maxAbsDiff(mine, ref), scale = maxAbs(ref);
      std::printf("%-14s max|ref| %7.4f  max|diff| %.6f = %.2f u of max|ref| (bound %d u)\n", name.c_str(), scale, diff,
                  diff / scale / kHalfUnit, s.roundings * rc.units);
      EXPECT_GT(scale, 0.01f) << name << " is (nearly) all zero: the comparison would show nothing";
      EXPECT_LE(diff, float(s.roundings) * unit * scale) << name;
    }
  }
  // Every item's rgb, not only the first one's.
  const float scale = maxAbs(ort[0].data);
  for (int i = 0; i < batch; ++i) {
    const size_t plane = size_t(3) * 512 * 512;
    const std::vector<float> mine(rgb.begin() + long(i * plane), rgb.begin() + long((i + 1) * plane));
    const std::vector<float> ref(ort[0].data.begin() + long(i * plane), ort[0].data.begin() + long((i + 1) * plane));
    const float diff = maxAbsDiff(mine, ref);
    std::printf("rgb item %d   max|ref| %7.4f  max|diff| %.6f = %.2f u of max|ref| (bound %d u)\n", i, scale, diff,
                diff / scale / kHalfUnit, kRgbRoundings * rc.units);
    EXPECT_LE(diff, float(kRgbRoundings) * unit * scale) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ConvAgainstOrt,
                         ::testing::Values(RoadCase{conv::Arithmetic::Float, 1, 1}, RoadCase{conv::Arithmetic::Float, 4, 1},
                                           RoadCase{conv::Arithmetic::Bf16, 1, 9}),
                         [](const ::testing::TestParamInfo<RoadCase>& i) {
                           return std::string(conv::arithmeticName(i.param.road)) + "_batch" +
                                  std::to_string(i.param.batch);
                         });

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// A reduced-precision road against the float road on the same processor (the float road is the
// one checked against ONNX Runtime): the rgb keeps a PSNR of at least 40 dB, the bar a road must
// clear to be a default, and stays within its bound of the float image. Half sums of K terms drift
// by about sqrt(K) u of their magnitude per layer; over the ~20 layers of the longest path that
// stays below 2% of the image's range. The bfloat16 road's products round inputs and weights to 8
// bits, which the ORT comparison above bounds already.
class ConvReducedArithmetic : public ::testing::TestWithParam<conv::Arithmetic> {};

TEST_P(ConvReducedArithmetic, KeepsItsPsnrAgainstTheFloatRoad) {
  const conv::Arithmetic road = GetParam();
  if (!conv::arithmeticAvailable(road)) GTEST_SKIP() << conv::arithmeticName(road) << " arithmetic: not on this processor";
  const std::string graph = m4bGraph("--batch 1");
  const M4bInputs in(1, 5);
  const auto pooled = in.pooledPointers(), P = in.pPointers();
  std::vector<float> viaFloat(3 * 512 * 512), viaRoad(3 * 512 * 512);
  auto backend = ConvBackend::create(graph, 2);
  const conv::Arithmetic before = conv::arithmetic();
  conv::setArithmetic(conv::Arithmetic::Float);
  backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), 1, viaFloat.data());
  conv::setArithmetic(road);
  backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), 1, viaRoad.data());
  conv::setArithmetic(before);
  const float diff = maxAbsDiff(viaRoad, viaFloat), scale = maxAbs(viaFloat);
  const double psnr = testcommon::clampedPsnr(viaRoad, viaFloat);
  std::printf("%s vs float arithmetic: PSNR %.2f dB, max|diff| %.5f of max|rgb| %.4f\n", conv::arithmeticName(road),
              psnr, diff, scale);
  EXPECT_GT(diff, 0.0f) << "the " << conv::arithmeticName(road) << " kernel did not run";
  EXPECT_GE(psnr, 40.0);
  if (road == conv::Arithmetic::Half) {
    EXPECT_LE(diff, 0.02f * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ConvReducedArithmetic,
                         ::testing::Values(conv::Arithmetic::Bf16, conv::Arithmetic::Half),
                         [](const ::testing::TestParamInfo<conv::Arithmetic>& i) {
                           return std::string(conv::arithmeticName(i.param));
                         });

}  // namespace
}  // namespace zu::test
