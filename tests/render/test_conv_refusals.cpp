// The convolution backend refuses every graph that is not the m4b topology it implements, with
// the design's message, and never crashes on a broken file.
#include <gtest/gtest.h>

#include <ostream>
#include <random>

#include "common/env_guard.h"
#include "common/error_of.h"
#include "common/read_file.h"
#include "common/write_file.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_kernels.h"
#include "test_conv_kit.h"
#include "test_renderer_kit.h"

namespace zu::test {
namespace {

using testcommon::errorOf;

// The tests compare the whole error text with EXPECT_EQ, so this wording, dash included, has to
// change together with the library's message.
std::string notM4b(const std::string& reason) {
  return "zu_conv: this graph is not the fused m4b topology this kernel implements (" + reason + ") — use ORT for it";
}

// Wraps a packing refusal in the same way. `need` and `have` are whole phrases such as "9216
// weights / 32 bias", so a wrong number on either side fails the comparison.
std::string packing(const std::string& layer, const std::string& need, const std::string& have) {
  return "zu_conv: layer " + layer + " needs " + need + " but the graph supplies " + have +
         " — refusing to pack (graph is not the m4b this kernel implements)";
}

// One row of the table below: `kind` is passed to the kit script after --damage and also becomes
// the test's name, and `message` is the exact error create() must give.
struct Damage {
  const char* kind;
  std::string message;
  bool resolvable;  // graphSupported passes (the refusal comes at packing)
};

// Shown by its kind in test listings.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.kind; }

class ConvRefusal : public ::testing::TestWithParam<Damage> {};

// Support check and creation are asserted separately because they can disagree: a graph with a
// wrong weight count passes graphSupported and is refused only by create().
TEST_P(ConvRefusal, DamagedKitGraphIsRefusedWithItsMessage) {
  const Damage& d = GetParam();
  const std::string graph = m4bGraph(std::string("--damage ") + d.kind);
  EXPECT_EQ(ConvBackend::graphSupported(graph), d.resolvable);
  EXPECT_EQ(errorOf([&] { ConvBackend::create(graph, 1); }), d.message);
}

// The last two rows each break one count and keep the other right: pack-count supplies 576 of
// corr1's 5184 weights with all 24 biases, pack-bias supplies 31 of tile2's 32 biases with all
// 9216 weights. They are the only rows with `resolvable` true.
INSTANTIATE_TEST_SUITE_P(
    Kit, ConvRefusal,
    ::testing::Values(
        Damage{"fp16-initializer", "onnx: non-fp32 initializer s.e0.conv.bias", false},
        Damage{"no-data", "onnx: no data for s.e1.conv.bias", false},
        Damage{"raw-size", "onnx: raw size mismatch s.e2.conv.bias", false},
        Damage{"no-pooled64", "zu_conv: pooled64 input not found", false},
        Damage{"pre-ambiguous", notM4b("pre weight (96,85,1,1) absent or ambiguous"), false},
        Damage{"pre-no-counter", notM4b("pre weight name carries no SSA counter"), false},
        Damage{"pre-bias", notM4b("pre bias onnx::Conv_314 absent or not (96)"), false},
        Damage{"grid32", notM4b("grid32 (1,1,32,32,2) absent or ambiguous"), false},
        Damage{"basis", notM4b("basis (64,196608) absent or ambiguous"), false},
        Damage{"missing-layer", notM4b("missing s.d1.conv.weight"), false},
        Damage{"pack-count", packing("corr1", "5184 weights / 24 bias", "576 weights / 24 bias"), true},
        Damage{"pack-bias", packing("tile2", "9216 weights / 32 bias", "9216 weights / 31 bias"), true}),
    [](const ::testing::TestParamInfo<Damage>& i) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so
      // "pack-count" becomes "pack_count". Kinds must stay distinct after this replacement, since
      // duplicate test names are rejected.
      std::string n = i.param.kind;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

// Unlike the damaged kit graphs, the broken files only have to give some error and a non-empty
// reason; just the absent file has its exact message checked.
TEST(ConvRefusal, MissingTruncatedAndRandomFilesAreRefusedNotCrashed) {
  TempDir dir("conv_files");
  const std::string missing = dir.path() + "/absent.onnx";
  EXPECT_FALSE(ConvBackend::graphSupported(missing));
  EXPECT_EQ(errorOf([&] { ConvBackend::create(missing, 1); }), "zu_conv: cannot open " + missing);

  const std::vector<uint8_t> good = testcommon::readBytes(m4bGraph("--batch 1"));
  // A fixed seed gives the same noise bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> broken;
  // The cuts run from a single byte to the whole graph less its last byte. The graph must be
  // longer than 300 bytes, or begin() + cut would pass its end.
  for (size_t cut : {size_t(1), size_t(7), size_t(300), good.size() / 3, good.size() - 1})
    broken.emplace_back("first " + std::to_string(cut) + " bytes", std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
  for (int k = 0; k < 4; ++k) {
    // Shifting by 3 * k gives sizes of 64, 512, 4096 and 32768 bytes.
    std::vector<uint8_t> noise(size_t(64) << (3 * k));
    for (uint8_t& b : noise) b = uint8_t(rng());
    broken.emplace_back("random " + std::to_string(noise.size()) + " bytes", noise);
  }
  broken.emplace_back("empty", std::vector<uint8_t>());
  for (const auto& [what, bytes] : broken) {
    // The cases share one path, so all checks on a file must finish before the next one is
    // written.
    const std::string path = dir.path() + "/broken.onnx";
    testcommon::writeFile(path, std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(ConvBackend::graphSupported(path)) << what;
    const std::string err = errorOf([&] { ConvBackend::create(path, 1); });
    EXPECT_NE(err, testcommon::kNoError) << what;
    EXPECT_FALSE(ConvBackend::unsupportedReason(path).empty()) << what;
  }
}

// The graph and the inputs hold one item, so n = 2 is one too many. The refusal has to come before
// the inputs are read, because the pointer arrays have no second entry.
TEST(ConvRefusal, BadItemCountIsRefused) {
  auto backend = ConvBackend::create(m4bGraph("--batch 1"), 1);
  const M4bInputs in(1, 3);
  std::vector<float> out(3 * 512 * 512);
  const auto pooled = in.pooledPointers(), P = in.pPointers();
  for (int n : {0, -1, 2})
    EXPECT_EQ(errorOf([&] { backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), n, out.data()); }),
              "zu_conv: bad n")
        << n;
}

// ZU_CONV_ARITHMETIC: an unknown value is refused naming the allowed ones, a road this processor
// lacks is refused by name, and a road it has is taken for the process.
TEST(ConvRefusal, ArithmeticSwitch) {
  const std::string graph = m4bGraph("--batch 1");
  // The chosen arithmetic outlives the backend that set it, so it is saved here and put back at
  // the end.
  const conv::Arithmetic before = conv::arithmetic();
  {
    // The inner block ends this guard before the loop sets the same variable for each road.
    testcommon::EnvGuard bad("ZU_CONV_ARITHMETIC", "fast");
    EXPECT_EQ(errorOf([&] { ConvBackend::create(graph, 1); }),
              "zu_conv: ZU_CONV_ARITHMETIC \"fast\" is not one of auto, float, bf16, fp16");
  }
  for (conv::Arithmetic road : {conv::Arithmetic::Float, conv::Arithmetic::Bf16, conv::Arithmetic::Half}) {
    const std::string name = conv::arithmeticName(road);
    testcommon::EnvGuard pick("ZU_CONV_ARITHMETIC", name.c_str());
    // Which branch runs depends on the processor, and both are asserted, so the test holds on
    // machines with any mix of roads.
    if (conv::arithmeticAvailable(road)) {
      EXPECT_EQ(errorOf([&] { ConvBackend::create(graph, 1); }), testcommon::kNoError) << name;
      EXPECT_EQ(conv::arithmetic(), road) << name;
      EXPECT_NE(ConvBackend::arithmeticReport().find("conv arithmetic: " + name + " ("), std::string::npos);
    } else {
      EXPECT_EQ(errorOf([&] { ConvBackend::create(graph, 1); }),
                "zu_conv: " + name + " arithmetic not supported on this CPU");
    }
  }
  // Without this, the last road accepted in the loop would stay in force for later tests in the
  // process. The checks above are EXPECTs, which do not return early, so a failed one still
  // reaches this line.
  conv::setArithmetic(before);
}

}  // namespace
}  // namespace zu::test
