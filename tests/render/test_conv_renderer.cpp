// The renderer hands the full m4b director to the native convolution backend when it is asked
// for "neon" (or ZU_CONV_BACKEND=neon), and serves every other director with ONNX Runtime,
// logging why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/zu_log.h"
#include "common/env_guard.h"
#include "common/error_of.h"
#include "render/zu_renderer.h"
#include "test_renderer_kit.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;
using testcommon::errorOf;

// Collects the library's log lines while it lives.
class LogLines {
 public:
  // The log keeps a raw pointer to this object, so it must stay at one address until the
  // destructor clears the sink.
  LogLines() { log::setSink(&LogLines::take, this); }
  ~LogLines() { log::setSink(nullptr, nullptr); }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  // Static because the sink is a plain function with a user pointer, which carries the object.
  // Each line gets a newline here, so a test can search for a complete line by ending its text in
  // "\n".
  static void take(int, const char* line, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += std::string(line) + "\n";
  }
  std::mutex mutex_;
  std::string text_;
};

const std::string& kit512() {
  static const std::string dir = sharedKit("--crop 512 --nt 2 --frames 4 --conv-m4b");
  return dir;
}

// ORT's image is the reference; it is copied into `expected` so that the comparison does not
// depend on how long the renderer keeps its buffer.
TEST(ConvRenderer, NeonEpRunsTheM4bGraphNativelyAndMatchesOrt) {
  Loaded k(kit512());
  Renderer ort(k.manifest, *k.identity, "m4b", 2, "");
  ASSERT_STREQ(ort.backend(), "ort");
  std::vector<float> expected;
  const int si[1] = {1};
  const float* e = ort.render(si, k.xs(2), k.xd(2), 1);
  expected.assign(e, e + 3 * 512 * 512);

  // Each pass leaves one way of asking: first the argument with the variable unset, then the
  // variable with an empty argument.
  for (const bool viaEnvironment : {false, true}) {
    EnvGuard env("ZU_CONV_BACKEND", viaEnvironment ? std::optional<std::string>("neon") : std::nullopt);
    Renderer native(k.manifest, *k.identity, "m4b", 2, viaEnvironment ? "" : "neon");
    EXPECT_STREQ(native.backend(), "neon");
    EXPECT_STREQ(native.ep(), "neon");
    EXPECT_EQ(native.batch(), 1);
    const float* got = native.render(si, k.xs(2), k.xd(2), 1);
    // The allowed error grows with the largest reference value: at a scale of 1.0 it is 20 / 2048,
    // about 0.0098.
    float diff = 0.0f, scale = 0.0f;
    for (size_t i = 0; i < expected.size(); ++i) {
      diff = std::max(diff, std::fabs(got[i] - expected[i]));
      scale = std::max(scale, std::fabs(expected[i]));
    }
    // The half-storage bound of the final image (see test_conv_backend.cpp).
    EXPECT_LE(diff, 20.0f / 2048.0f * scale) << (viaEnvironment ? "ZU_CONV_BACKEND" : "ep neon");
    // Rules out a nearly black reference, against which a match would prove little.
    EXPECT_GT(scale, 0.1f);
    EXPECT_EQ(errorOf([&] { native.render(si, k.xs(0), k.xd(0), 2); }), "render: bad n");
  }
}

// The collector is created before the renderer because the refusal is logged during construction.
// The final render shows that the fallback really works.
TEST(ConvRenderer, OtherDirectorsFallBackToOrtWithTheReasonLogged) {
  Loaded k(kit512());
  LogLines lines;
  Renderer r(k.manifest, *k.identity, "render", 2, "neon");
  EXPECT_STREQ(r.backend(), "ort");
  EXPECT_STREQ(r.ep(), "cpu");
  const std::string log = lines.all();
  EXPECT_NE(log.find("[zu] NEON backend refused: render is not the fused m4b graph (golden/unified director?); using ORT"),
            std::string::npos)
      << log;
  // The kit's other director already fails at loading: its integer constants are initializers.
  EXPECT_NE(log.find("[zu] onnx: non-fp32 initializer /cone/pads\n"), std::string::npos) << log;
  const int si[1] = {0};
  EXPECT_NE(r.render(si, k.xs(0), k.xd(0), 1), nullptr);
}

TEST(ConvRenderer, WithoutTheRequestTheM4bGraphRunsOnOrt) {
  Loaded k(kit512());
  EnvGuard env("ZU_CONV_BACKEND", std::string("ort"));
  Renderer r(k.manifest, *k.identity, "m4b", 2, "");
  EXPECT_STREQ(r.backend(), "ort");
}

// A wrong crop makes the constructor fail, whereas an unsuitable director falls back to ORT.
TEST(ConvRenderer, CropOtherThan512IsRefused) {
  Loaded k(sharedKit("--crop 256 --nt 2 --frames 4 --conv-m4b"));
  EXPECT_EQ(errorOf([&] { Renderer r(k.manifest, *k.identity, "m4b", 1, "neon"); }),
            "zu_conv: only crop=512 m4b bundles");
}

}  // namespace
}  // namespace zu::test
