/*
 * Tests an 8-bit convolution operator that quantises its float input on the fly, sums integer
 * products and scales the sums back to float. Whole models are compared with reference graphs
 * built from ONNX Runtime's own operators, and the results must be equal, not just close. Below
 * that, the quantisation parameters, the inner dot product and the full convolution are called
 * directly, with scalar and vector code checked against each other on each target the machine can
 * run. The last test builds a small model by hand to cover a missing attribute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/test_simd_targets.h"
#include "graph_fixtures.h"
#include "render/graph/int8conv_vnni.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu {
namespace {

// An empty shape gives 1, as for a scalar. A dimension of 0, which is how a symbolic size reads
// back, gives 0, so this is meant for fixtures with fixed input sizes.
size_t elements(const std::vector<int64_t>& d) {
  size_t n = 1;
  for (int64_t v : d) n *= size_t(v);
  return n;
}

// Reference: DynamicQuantizeLinear + ConvInteger + dequantisation, all ONNX Runtime's own kernels.
TEST(Int8ConvVNNI, EqualsDynamicQuantizeConvIntegerReference) {
  for (const char* c : {"basic", "stride2", "asympad", "dilated", "groups", "depthwise", "pointwise", "wide", "batch3"}) {
    // The two fixtures of a pair share the suffix and must describe the same convolution; the
    // input shape is read from the custom one and used for both.
    const auto custom = test::readFixture(std::string("int8_") + c);
    const auto ref = test::readFixture(std::string("int8ref_") + c);
    const auto dims = ldInputDims(gsGraphOf(custom), "X");
    ASSERT_EQ(dims.size(), 4u) << c;
    auto sCustom = test::makeSession(custom);
    auto sRef = test::makeSession(ref);
    const struct {
      float lo, hi;
    } ranges[] = {{-1.5f, 2.f}, {-0.2f, 3.f}, {0.1f, 3.f}, {-3.f, -0.1f}};  // mixed, positive-only, negative-only
    uint32_t seed = 1;
    for (const auto& r : ranges) {
      const test::Feed x{"X", dims, test::randomFloats(elements(dims), r.lo, r.hi, seed++)};
      const auto want = test::runSession(sRef, {x}, {"Y"})[0];
      const auto got = test::runSession(sCustom, {x}, {"Y"})[0];
      ASSERT_EQ(got.shape, want.shape) << c;
      // Equality is possible because the sums are integers and so carry no rounding. It also means
      // that quantising and scaling back must round exactly as the reference does.
      EXPECT_EQ(got.data, want.data) << c << " max diff " << test::maxAbsDiff(got.data, want.data);
    }
    // Exact halves with scale 1: every value, and the zero point 127.5, is a rounding tie.
    std::vector<float> ties(elements(dims));
    // 37 is odd, so i * 37 % 256 visits all 256 values before it repeats. Setting the first two
    // elements to -127.5 and 127.5 pins the range even for a short tensor, which gives a scale of
    // 255 / 255 = 1.
    for (size_t i = 0; i < ties.size(); ++i) ties[i] = float(int(i * 37 % 256)) - 127.5f;
    ties[0] = -127.5f;
    ties[1] = 127.5f;
    const test::Feed x{"X", dims, ties};
    EXPECT_EQ(test::runSession(sCustom, {x}, {"Y"})[0].data, test::runSession(sRef, {x}, {"Y"})[0].data) << c;
  }
}

TEST(Int8ConvVNNI, AllZeroInputGivesTheBias) {
  const auto custom = test::readFixture("int8_basic");
  const auto dims = ldInputDims(gsGraphOf(custom), "X");
  auto s = test::makeSession(custom);
  // A range of 0 to 0 gives scale 1 and zero point 0, so the quantised input is zero, every
  // product is zero, and the bias is left without any rounding.
  const auto y = test::runSession(s, {{"X", dims, std::vector<float>(elements(dims), 0.f)}}, {"Y"})[0];
  // the bias initializer of the fixture
  std::vector<std::pair<std::string, GsSlice>> inits;
  gsInitializers(gsGraphOf(custom), inits);
  std::vector<float> bias;
  for (const auto& i : inits)
    if (i.first == "bias") {
      ASSERT_TRUE(hcTensorFloats(i.second, bias));
    }
  ASSERT_EQ(bias.size(), size_t(y.shape[1]));
  const size_t plane = size_t(y.shape[2] * y.shape[3]);
  // The output is laid out channel by channel, so entry m * plane + p belongs to channel m and
  // every pixel of it must equal bias m.
  for (size_t m = 0; m < bias.size(); ++m)
    for (size_t p = 0; p < plane; ++p) ASSERT_EQ(y.data[m * plane + p], bias[m]);
}

TEST(Int8ConvVNNI, QuantisationParameters) {
  // The range is first widened to include 0, so that zero is exactly representable. For -0.3..2
  // the scale is 2.3 / 255, about 0.00902, and the zero point is 0.3 / 0.00902 = 33.26, rounded to
  // 33. An all-zero range takes scale 1, because a scale of 0 could not be divided by.
  const struct {
    float lo, hi, scale;
    int zero;
  } cases[] = {
      {0.f, 0.f, 1.f, 0},                 // all zero
      {0.5f, 2.55f, 2.55f / 255.f, 0},    // positive only: min clamps to 0
      {-2.55f, -0.5f, 2.55f / 255.f, 255},  // negative only: max clamps to 0
      {-1.f, 1.f, 2.f / 255.f, 127},      // single-precision 2/255 puts -x_min/s just below 127.5
      {-0.3f, 2.f, 2.3f / 255.f, 33},
  };
  for (const auto& c : cases) {
    const Int8InputQuant q = int8QuantParams(c.lo, c.hi);
    EXPECT_FLOAT_EQ(q.scale, c.scale) << c.lo << " " << c.hi;
    EXPECT_EQ(int(q.zero), c.zero) << c.lo << " " << c.hi;
  }
}

TEST(Int8ConvVNNI, VectorAndScalarBodiesGiveTheSameSums) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u8(0, 255), s8(-128, 127);
  // mp is the number of output channels summed at once, here in multiples of 16. ntaps is the
  // number of kernel positions, and q4 the number of four-byte input groups read at each of them.
  for (int mp : {16, 32, 48, 64, 80, 144}) {
    for (int ntaps : {1, 9}) {
      for (int q4 : {1, 3, 16}) {
        std::vector<std::vector<uint8_t>> tapBytes(static_cast<size_t>(ntaps), std::vector<uint8_t>(size_t(q4) * 4));
        std::vector<const uint8_t*> taps;
        for (auto& t : tapBytes) {
          for (auto& v : t) v = uint8_t(u8(rng));
          // These pointers stay good because the byte vectors are not resized afterwards; the
          // extremes below are written in place.
          taps.push_back(t.data());
        }
        std::vector<int8_t> packed(size_t(ntaps) * q4 * mp * 4);
        for (auto& v : packed) v = int8_t(s8(rng));
        // extremes: the largest products must not saturate
        tapBytes[0][0] = 255;
        tapBytes[0][1] = 255;
        packed[0] = -128;
        packed[1] = -128;
        std::vector<int32_t> sums(static_cast<size_t>(mp), 0);
        // The total weight per output channel. Four neighbouring weights belong to one channel, so
        // k / 4 counts groups and the remainder by mp picks the channel. Whatever a body does with
        // these totals, its result must equal the plain sum of products.
        for (size_t k = 0; k < packed.size(); ++k) sums[k / 4 % size_t(mp)] += packed[k];
        std::vector<int32_t> a(static_cast<size_t>(mp)), b(static_cast<size_t>(mp)), want(static_cast<size_t>(mp), 0);
        int8DotTaps(taps.data(), ntaps, q4, packed.data(), sums.data(), mp, b.data(), false);
        // Spells out the packed order: tap, then input group, then output channel, then byte
        // within the group. A change to the packing has to be made here as well.
        for (int t = 0; t < ntaps; ++t)
          for (int q = 0; q < q4; ++q)
            for (int m = 0; m < mp; ++m)
              for (int j = 0; j < 4; ++j)
                want[size_t(m)] += int32_t(tapBytes[size_t(t)][size_t(q) * 4 + j]) *
                                   packed[((size_t(t) * q4 + q) * mp + m) * 4 + j];
        EXPECT_EQ(b, want) << mp << " " << ntaps << " " << q4;
        test::forEachRunnableTarget([&](const char* target) {
          int8DotTaps(taps.data(), ntaps, q4, packed.data(), sums.data(), mp, a.data(), true);
          EXPECT_EQ(a, want) << target << ": " << int8ConvBody() << " " << mp << " " << ntaps << " " << q4;
        });
        // four positions at once: the same taps rotated, so that each position sums differently
        std::vector<const uint8_t*> four;
        // Pointers are grouped by position. With 9 taps, position 1 reads taps 1 to 8 and then 0;
        // with a single tap the remainder is 0 and the four positions are equal.
        for (int p = 0; p < 4; ++p)
          for (int t = 0; t < ntaps; ++t) four.push_back(taps[size_t((t + p) % ntaps)]);
        const auto checkFour = [&](bool vec) {
          std::vector<int32_t> acc4(size_t(4) * mp);
          int8DotTaps4(four.data(), ntaps, q4, packed.data(), sums.data(), mp, acc4.data(), vec);
          for (int p = 0; p < 4; ++p) {
            std::vector<int32_t> one(static_cast<size_t>(mp));
            // The expected value comes from the scalar single-position call, which was itself
            // checked against the plain loops above.
            int8DotTaps(four.data() + size_t(p) * ntaps, ntaps, q4, packed.data(), sums.data(), mp, one.data(), false);
            EXPECT_EQ(std::vector<int32_t>(acc4.begin() + long(p) * mp, acc4.begin() + long(p + 1) * mp), one)
                << "position " << p << " " << (vec ? int8ConvBody() : "scalar");
          }
        };
        checkFour(false);
        test::forEachRunnableTarget([&](const char*) { checkFour(true); });
      }
    }
  }
  std::string bodies;
  test::forEachRunnableTarget([&](const char* target) {
    bodies += std::string(" ") + int8ConvBody() + ";";
    // The body names its target, and the library's report shows the one in use.
    EXPECT_EQ(std::string(int8ConvBody()).rfind(std::string(target) + " ", 0), 0u) << int8ConvBody();
    EXPECT_NE(simd::dispatchReport().find(std::string("simd int8 ") + int8ConvBody() + "\n"), std::string::npos)
        << simd::dispatchReport();
  });
  std::printf("[int8] inner loop bodies checked:%s dispatched: %s\n", bodies.c_str(), int8ConvBody());
}

TEST(Int8ConvVNNI, BothBodiesGiveTheSameConvolution) {
  // The sizes are chosen to leave partial blocks: two groups give 12 / 2 = 6 inputs and 40 / 2 =
  // 20 outputs per group, and neither 6 is a multiple of 4 nor 20 of 16. Two images and a stride
  // set on the width alone cover the outer loops.
  Int8ConvShape s;
  s.N = 2;
  s.C = 12;
  s.H = 11;
  s.W = 14;
  s.M = 40;
  s.kh = s.kw = 3;
  s.group = 2;
  s.strideW = 2;
  s.padTop = s.padLeft = s.padBottom = s.padRight = 1;
  const auto x = test::randomFloats(size_t(s.N) * s.C * s.H * s.W, -1, 2, 8);
  std::mt19937 rng(9);
  std::vector<int8_t> w(size_t(s.M) * (s.C / s.group) * 9);
  for (auto& v : w) v = int8_t(int(rng() % 256) - 128);
  Int8PackedWeights packed;
  int8PackWeights(w.data(), s.M, s.C / s.group, 3, 3, s.group, packed);
  const auto ws = test::randomFloats(size_t(s.M), 0.001f, 0.01f, 10);
  const auto bias = test::randomFloats(size_t(s.M), -1, 1, 11);
  const size_t outN = size_t(s.N) * s.M * s.outH() * s.outW();
  // The two results start from different fills, 7 and -7, so an output that neither body writes is
  // reported as a difference.
  std::vector<float> b(outN, 7.f);
  int8ConvForward(x.data(), s, packed, ws.data(), bias.data(), b.data(), false);
  test::forEachRunnableTarget([&](const char* target) {
    std::vector<float> a(outN, -7.f);
    int8ConvForward(x.data(), s, packed, ws.data(), bias.data(), a.data(), true);
    EXPECT_EQ(a, b) << target << ": " << int8ConvBody();
  });
}

TEST(Int8ConvVNNI, MissingAttributeFailsSessionCreation) {
  std::vector<uint8_t> graph, attrs;
  const int64_t ones[2] = {1, 1}, zeros[4] = {0, 0, 0, 0};
  hcAttrIs(attrs, "strides", ones, 2);
  hcAttrIs(attrs, "pads", zeros, 4);
  hcAttrIs(attrs, "dilations", ones, 2);  // no "group"
  std::vector<uint8_t> node;
  for (const char* in : {"X", "wq", "ws", "b"}) gsPutStr(node, 1, in);
  gsPutStr(node, 2, "Y");
  gsPutStr(node, 4, "Int8ConvVNNI");
  // The attribute bytes are already complete node fields, so they can be appended as they are.
  // Field order does not matter to a protobuf reader, and the domain may follow them.
  node.insert(node.end(), attrs.begin(), attrs.end());
  gsPutStr(node, 7, kCustomOpDomainInt8);
  gsPutBytes(graph, 1, node.data(), node.size());
  const int8_t w[4] = {1, 2, 3, 4};
  const float one = 1.f;
  hcInit(graph, "wq", 3, {1, 1, 2, 2}, w, 4);
  hcInit(graph, "ws", 1, {1}, &one, 4);
  hcInit(graph, "b", 1, {1}, &one, 4);
  const int64_t xd[4] = {1, 1, 3, 3};
  gsPutTensorValueInfo(graph, 11, "X", xd, 4);
  const int64_t yd[4] = {1, 1, 2, 2};
  gsPutTensorValueInfo(graph, 12, "Y", yd, 4);
  // The failure has to come while the session is created, so that a bad model is found at load
  // time and not on its first run.
  EXPECT_THROW(test::makeSession(test::customDomainModel(graph, kCustomOpDomainInt8)), Ort::Exception);
  // with the group the same graph runs: 1x1 input channel, 2x2 kernel over 3x3
  graph.clear();
  // The group is added to the attributes kept from above. The node and the graph hold copies of
  // the old bytes, so both must be emptied and built again.
  hcAttrI(attrs, "group", 1);
  node.clear();
  for (const char* in : {"X", "wq", "ws", "b"}) gsPutStr(node, 1, in);
  gsPutStr(node, 2, "Y");
  gsPutStr(node, 4, "Int8ConvVNNI");
  node.insert(node.end(), attrs.begin(), attrs.end());
  gsPutStr(node, 7, kCustomOpDomainInt8);
  gsPutBytes(graph, 1, node.data(), node.size());
  hcInit(graph, "wq", 3, {1, 1, 2, 2}, w, 4);
  hcInit(graph, "ws", 1, {1}, &one, 4);
  hcInit(graph, "b", 1, {1}, &one, 4);
  gsPutTensorValueInfo(graph, 11, "X", xd, 4);
  gsPutTensorValueInfo(graph, 12, "Y", yd, 4);
  auto s = test::makeSession(test::customDomainModel(graph, kCustomOpDomainInt8));
  std::vector<float> x(9);
  // The inputs run from 0 to 2.96, so the zero point is 0 and the scale is 2.96 / 255. One step of
  // 0.37 is 255 / 8 = 31.875 in quantised units, so x[1] becomes 32.
  for (int i = 0; i < 9; ++i) x[size_t(i)] = 0.37f * float(i);
  const auto y = test::runSession(s, {{"X", {1, 1, 3, 3}, x}}, {"Y"})[0];
  ASSERT_EQ(y.shape, (std::vector<int64_t>{1, 1, 2, 2}));
  const Int8InputQuant qp = int8QuantParams(0.f, x[8]);
  ASSERT_EQ(qp.zero, 0);
  std::vector<float> want(4);
  for (int oy = 0; oy < 2; ++oy)
    for (int ox = 0; ox < 2; ++ox) {
      int acc = 0;
      for (int ky = 0; ky < 2; ++ky)
        for (int kx = 0; kx < 2; ++kx)
          acc += int(std::nearbyint(x[size_t((oy + ky) * 3 + ox + kx)] / qp.scale)) * w[ky * 2 + kx];
      // The two scales are multiplied first and the integer sum after that. Another order could
      // round differently and break the exact comparison below.
      want[size_t(oy * 2 + ox)] = float(acc) * (qp.scale * 1.f) + 1.f;
    }
  EXPECT_EQ(y.data, want);
}

}  // namespace
}  // namespace zu
