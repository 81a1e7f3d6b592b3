// The speech frontends: half rounding, window normalisation, the meta scan, short-window
// discovery and its log lines, the device choice and the owner thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "a2x_fixture.h"
#include "a2x_handle.h"
#include "audio/zu_a2x_meta.h"
#include "audio/zu_a2x_ort.h"
#include "audio/zu_a2x_w2v.h"

namespace zu::test {
namespace {

// Comparing bit patterns tells -0.0 from 0.0, which a float comparison treats as equal.
uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

// Halves just above 1 are 1/1024 apart, so 1 + 1/2048 lies midway between two of them and goes to
// the one with the even mantissa. 65520 is midway between 65504, the largest finite half, and
// 65536, so it becomes infinity.
TEST(A2xHalf, RoundsToNearestEvenAndFlushesWhatIsBelowTheSmallestNormal) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {1.0f, 1.0f},
      {1.0f + 1.0f / 4096, 1.0f},                    // below half an ulp
      {1.0f + 1.0f / 2048, 1.0f},                    // tie, even stays
      {1.0f + 3.0f / 2048, 1.0f + 2.0f / 1024},      // tie, rounds up to even
      {6.103515625e-05f, 6.103515625e-05f},          // smallest normal half
      {6.0e-05f, 0.0f},                              // rounds to a subnormal: flushed
      {1.0e-7f, 0.0f},
      {65504.0f, 65504.0f},
      {65520.0f, inf},                               // overflows
      {1e6f, inf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(zu::a2x::halfRoundFtz(c.in)), bits(c.out)) << c.in;
    // Rounding must be symmetric in sign, so a flushed negative input has to give -0.0.
    EXPECT_EQ(bits(zu::a2x::halfRoundFtz(-c.in)), bits(-c.out)) << -c.in;
  }
  float src[3] = {-3e-6f, 2.5f, 70000.0f}, dst[3];
  zu::a2x::halfRoundFtz(src, dst, 3);
  EXPECT_EQ(bits(dst[0]), bits(-0.0f));
  EXPECT_EQ(dst[1], 2.5f);
  EXPECT_EQ(dst[2], inf);
}

// For 1, 2, 3, 4 the mean is 2.5 and the variance 1.25, so the scale is about 0.894 and the
// results run from about -1.342 to 1.342. Exact equality holds only if the scale is a float and
// the product is taken in double, as in the expectation.
TEST(A2xWindow, NormalisesToZeroMeanAndUnitVariance) {
  std::vector<float> x = {1, 2, 3, 4};
  zu::a2x::normalizeWindow(x.data(), x.size());
  const float s = 1.0f / std::sqrt(1.25f + 1e-7f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], static_cast<float>((i + 1 - 2.5) * static_cast<double>(s)));
  // A constant window has zero variance; the 1e-7 under the root keeps the scale finite, and the
  // zero deviations stay exactly zero.
  std::vector<float> flat(1000, 0.25f);
  zu::a2x::normalizeWindow(flat.data(), flat.size());
  for (float v : flat) ASSERT_EQ(v, 0.0f);
}

TEST(A2xMeta, ScansKeysAsPlainText) {
  struct Case {
    const char* text;
    const char* key;
    int dflt, want;
  };
  // Where a number is found, the default differs from it, so a parser that merely returned the
  // default would fail. With a duplicate key the first value, 4, wins.
  const Case ints[] = {
      {R"({"h": 384, "window": 3})", "h", 256, 384},
      {R"({"h":   -7})", "h", 256, -7},
      {R"({"h"  :  12  })", "h", 256, 12},
      {R"({"left": 4})", "window", -1, -1},          // missing key
      {R"({"window" 5})", "window", -1, -1},         // no colon after the key
      {R"({"window": "x"})", "window", -1, -1},      // no number
      {R"({"x": "window", "y": 5, "window": 2})", "window", -1, 5},  // a plain text scan: the first quoted match
      {R"({"layers": 4, "layers": 9})", "layers", 6, 4},
  };
  for (const Case& c : ints) EXPECT_EQ(zu::a2x::metaInt(c.text, c.key, c.dflt), c.want) << c.text;
  struct BoolCase {
    const char* text;
    bool dflt, want;
  };
  // Numbers count as true unless they are zero, so 0.5 is true. A missing key or a quoted word
  // gives the default back; the other rows use the opposite default to prove that the text was
  // read.
  const BoolCase bools[] = {
      {R"({"width": true})", false, true},   {R"({"width":false})", true, false}, {R"({"width":	 1})", false, true},
      {R"({"width": 0})", true, false},      {R"({"width": 0.5})", false, true},  {R"({"h": 1})", true, true},
      {R"({"width": "yes"})", false, false},
  };
  for (const BoolCase& c : bools) EXPECT_EQ(zu::a2x::metaBool(c.text, "width", c.dflt), c.want) << c.text;
}

// The line is printed once per process, not once per engine, so the test needs a fresh process and
// creates two engines in it.
TEST(A2xDiscovery, WithoutAPairTheNotDeployedLineIsPrintedOnce) {
  if (runInChild(legacyEnv())) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  A2xPtr b(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a && b) << zu_a2x_last_error();
  const std::string line = "[zu_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                           "ZU_A2X_W2V_WIN_ONNX/ZU_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (" +
                           legacyW2v() + ") as audio_encoder_fp16_window_{trunk,head}.onnx";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching from one character past the first match finds a second copy if there is one.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "printed twice";
  EXPECT_NE(err.find("[zu_a2x] live cadence: block-320 (one trunk window per 8 frames), push-size invariant, threads=1\n"),
            std::string::npos);
}

TEST(A2xDiscovery, TheOlderPairNamesBesideTheEncoderAreFound) {
  auto env = legacyEnv();
  const std::string dir = kitDir("w2v_oldpair", "w2v --pair old");
  // Entry 0 is W2V_ONNX. Only the encoder path moves; both pair variables stay unset, so the pair
  // can be found only by looking beside that file.
  env[0].second = dir + "/w2v8.onnx";
  if (runInChild(env)) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_NE(err.find("[zu_a2x] short-window w2v frontend loaded (LT=400) trunk=" + dir + "/w2v_trunk32.onnx ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" head=" + dir + "/w2v_head32.onnx ("), std::string::npos) << err;
}

// The explicit pair wins over the directory; a trunk without a declared length learns it from
// its first run, and the stream still matches the numpy reference of the short-window path.
TEST(A2xDiscovery, ExplicitPairWithLengthLearntOnTheFirstRun) {
  const std::string pair = kitDir("w2v_dynamic_lt", "w2v --pair new --dynamic-lt");
  auto env = legacyEnv();
  // Entries 1 and 2 name the trunk and the head. W2V_ONNX still points into the legacy kit, which
  // has no pair beside it.
  env[1].second = pair + "/audio_encoder_fp16_window_trunk.onnx";
  env[2].second = pair + "/audio_encoder_fp16_window_head.onnx";
  if (runInChild(env)) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_NE(err.find("[zu_a2x] short-window w2v frontend loaded (LT=from-first-run) trunk=" + pair), std::string::npos)
      << err;
  // These 80100 samples make 125 full frames of 640 and a remainder of 100, which finish turns
  // into a 126th frame.
  const std::vector<float> audio = speech(5 * 16000 + 100, 31);
  zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a.get());
  Pulled p;
  pullInto(a.get(), p);
  ASSERT_EQ(p.frames(), 126) << zu_a2x_last_error();
  const Reference ref = a2xReference(defaultEngine(), audio, "--frontend short");
  double worst = 0;
  // Pulled xd holds the base row plus the delta, so xs is subtracted before comparing with the
  // reference.
  for (size_t i = 0; i < p.xd.size(); ++i) worst = std::max(worst, std::fabs(double(p.xd[i] - p.xs[i]) - ref.deltas[i]));
  EXPECT_LT(worst, 5e-4);
}

// A pair that does not load is never fatal: the 8 s frontend serves.
TEST(A2xDiscovery, APairThatFailsToLoadFallsBackToTheLegacyFrontend) {
  // Parent and child both run these lines, each in its own directory. The child's engine reads the
  // head path the parent put in the environment; that file still exists because the parent waits
  // for the child and cleans up only when it exits.
  const std::string dir = scratchDir();
  const std::string head = dir + "/head.onnx";
  // Eight bytes of floats are not an ONNX model, so loading the head must fail while the trunk
  // path names a file of the short kit.
  writeF32(head, {1.0f, 2.0f});
  auto env = legacyEnv();
  env[1].second = shortW2v().substr(0, shortW2v().rfind('/')) + "/audio_encoder_fp16_window_trunk.onnx";
  env[2].second = head;
  if (runInChild(env)) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_NE(err.find("[zu_a2x] short-window w2v load FAILED ("), std::string::npos) << err;
  EXPECT_NE(err.find(") — legacy 8s path\n"), std::string::npos) << err;
  // Legacy behaviour: a finished stream equals the offline deltas on the base rows.
  const std::vector<float> audio = speech(3 * 16000, 32);
  // 48000 samples at 640 per frame give 75 frames of 63 values.
  std::vector<float> out(75 * 63);
  ASSERT_EQ(zu_a2x_deltas(a.get(), audio.data(), static_cast<int>(audio.size()), out.data(), 75), 75);
  zu_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a.get());
  Pulled p;
  pullInto(a.get(), p);
  ASSERT_EQ(p.frames(), 75);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(p.xd[i], p.xs[i] + out[i], 1e-6) << i;
}

// This runtime has no CUDA provider: asking for it reports the failed append and the speech
// networks run on the CPU, marshalled through the owner thread.
TEST(A2xDevice, CudaRequestFallsBackToTheCpuThroughTheOwnerThread) {
  auto env = legacyEnv();
  // Entry 5 is ZU_A2X_CUDA, and "1" is the value that requests the device.
  env[5].second = "1";
  if (runInChild(env)) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_NE(err.find("[zu_a2x] CUDA EP append failed (w2v): "), std::string::npos) << err;
  EXPECT_NE(err.find(" -- falling back to CPU\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("(enc/dec)"), std::string::npos) << "the engine's own networks stay on the CPU: " << err;

  const std::vector<float> audio = speech(4 * 16000, 33);
  std::vector<float> out(100 * 63);
  ASSERT_EQ(zu_a2x_deltas(a.get(), audio.data(), static_cast<int>(audio.size()), out.data(), 100), 100);
  const Reference ref = a2xReference(defaultEngine(), audio, "--frontend legacy");
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref.deltas[i], 5e-4) << i;

  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran, nested;
  // The call has to return only after the job has finished, because ran and nested are read right
  // after it. A nested call must run inline: if it were queued, the owner would wait for itself.
  zu::zu_a2x_on_owner_thread([&] {
    ran = std::this_thread::get_id();
    zu::zu_a2x_on_owner_thread([&] { nested = std::this_thread::get_id(); });  // inline on the owner
  });
  EXPECT_NE(ran, caller);
  EXPECT_EQ(nested, ran);
  // An exception thrown in the job must reach the calling thread with its type and message intact.
  try {
    zu::zu_a2x_on_owner_thread([] { throw std::runtime_error("job failed on the owner"); });
    ADD_FAILURE() << "the job's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed on the owner");
  }
  // A second calling thread must land on the same owner as the first. The join comes before the
  // captured locals go out of scope.
  std::thread other([&] {
    std::thread::id there;
    zu::zu_a2x_on_owner_thread([&] { there = std::this_thread::get_id(); });
    EXPECT_EQ(there, ran);  // one owner thread for the process
  });
  other.join();
}

TEST(A2xDevice, AnythingButOneKeepsEverythingOnTheCallingThread) {
  auto env = legacyEnv();
  // Even a value that reads like consent does not turn the device on.
  env[5].second = "yes";
  if (runInChild(env)) return;
  ::testing::internal::CaptureStderr();
  A2xPtr a(zu_a2x_create(defaultEngine().c_str(), 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << zu_a2x_last_error();
  EXPECT_EQ(err.find("CUDA"), std::string::npos) << err;
  std::thread::id ran;
  // Without the device there is no hand-over: the job runs directly on the thread that submits it.
  zu::zu_a2x_on_owner_thread([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

}  // namespace
}  // namespace zu::test
