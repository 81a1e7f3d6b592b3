// FCA deltas against a numpy reference of the algorithm, frame by frame, and the C return codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "a2x_fixture.h"
#include "audio/zu_fca.h"
#include "zu/zu.h"

namespace zu::test {
namespace {

// Checks the FCA delta computation through its C interface: values against an external reference
// script, frame counts up to the largest int, and the codes and texts of refused calls. Handles
// come from openFca() and are released by this deleter. The value test writes its audio to disk,
// has the script compute the same deltas and compares them row by row, then asks for deliberately
// broken variants that must differ. The refusal tests fill the output with a marker value first,
// so a write by a failed call shows up.
struct FcaDeleter {
  void operator()(zu_fca* f) const { zu_fca_destroy(f); }
};
using FcaPtr = std::unique_ptr<zu_fca, FcaDeleter>;

std::string fcaDir() { return kitDir("fca", "fca"); }

// Holds null when creation fails, and unique_ptr skips the deleter then, so callers assert the
// pointer before using it.
FcaPtr openFca() {
  const std::string dir = fcaDir();
  return FcaPtr(zu_fca_create((dir + "/fca_encoder.onnx").c_str(), (dir + "/fca_stream.onnx").c_str(), 1));
}

// Passes audio and deltas through files in a scratch directory; mutate names the rule the script
// breaks, and "none" leaves it intact.
std::vector<float> fcaReference(const std::vector<float>& audio, const std::string& mutate = "none") {
  const std::string dir = scratchDir();
  writeF32(dir + "/audio.f32", audio);
  runKit("a2x_ref.py", "fca " + dir + "/audio.f32 " + dir + "/deltas.f32 --mutate " + mutate);
  return readF32(dir + "/deltas.f32");
}

// Compares only the common length and gives 0 for an empty input, so a size mismatch goes
// unnoticed here; the caller checks sizes itself.
double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
  return m;
}

// Lengths around the frame and window edges: one sample, one frame, one frame and a sample,
// under 8 s (one zero-padded window), and 13 s (four windows, later windows from frame 50).
TEST(Fca, MatchesTheNumpyReferenceFrameByFrame) {
  FcaPtr f = openFca();
  ASSERT_TRUE(f) << zu_fca_last_error();
  for (int n : {1, 640, 641, 5 * 16000 + 321, 13 * 16000 + 17}) {
    SCOPED_TRACE(n);
    // Quiet start, speech, a pause and speech again: the speaker mean must skip the quiet frames.
    std::vector<float> audio = speech(n, 61, 0.4f);
    // Only the first second is made quiet, so the clips of 1, 640 and 641 samples are quiet
    // throughout while the two long ones go on to louder audio.
    for (int i = 0; i < std::min(n, 16000); ++i) audio[static_cast<size_t>(i)] *= 0.02f;
    // Rounds up to whole frames: 641 samples give 1280 / 640 = 2, and 80321 give 126.
    const int T = (n + 639) / 640;
    std::vector<float> out(static_cast<size_t>(T) * 63);
    ASSERT_EQ(zu_fca_deltas(f.get(), audio.data(), n, out.data(), T), T) << zu_fca_last_error();
    const std::vector<float> ref = fcaReference(audio);
    ASSERT_EQ(ref.size(), out.size());
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < 63; ++j)
        ASSERT_NEAR(out[static_cast<size_t>(t) * 63 + j], ref[static_cast<size_t>(t) * 63 + j], 1e-5)
            << "frame " << t << " value " << j;
    std::printf("n=%d: max |engine - reference| %.3g\n", n, maxAbsDiff(out, ref));
    // Of the five lengths only 80321 samples (126 frames) falls in this range; 208017 samples give
    // 326. The broken variants therefore run once.
    if (T > 100 && T < 200) {
      // The reference has teeth: breaking one rule moves it well past the tolerance.
      for (const char* mutation : {"layers", "threshold", "window"})
        EXPECT_GT(maxAbsDiff(out, fcaReference(audio, mutation)), 1e-4) << mutation;
    }
  }
}

TEST(Fca, FrameCountOfAnyLengthWithoutOverflow) {
  struct Case { int samples, frames; };
  // Adding 639 before dividing would overflow int at this length, so framesOf has to round up
  // another way. kMax - 127 is exactly 3355443 * 640, and one more sample opens frame 3355444.
  const int kMax = std::numeric_limits<int>::max();  // 2147483647 = 3355443 * 640 + 127
  for (const Case& c : {Case{1, 1}, Case{640, 1}, Case{641, 2}, Case{kMax - 127, 3355443}, Case{kMax - 126, 3355444},
                        Case{kMax, 3355444}})
    EXPECT_EQ(zu::fca::framesOf(c.samples), c.frames) << c.samples;
}

TEST(Fca, ReturnCodes) {
  FcaPtr f = openFca();
  ASSERT_TRUE(f) << zu_fca_last_error();
  const std::vector<float> audio = speech(641, 62);
  // Three rows for a two-frame clip, filled with 5: the spare row shows whether a successful call
  // writes past its frames.
  std::vector<float> out(3 * 63, 5.0f);
  // A count of zero or less is an empty result, returned as 0, and not the failure code -1.
  EXPECT_EQ(zu_fca_deltas(f.get(), audio.data(), 0, out.data(), 3), 0);
  EXPECT_EQ(zu_fca_deltas(f.get(), audio.data(), -1, out.data(), 3), 0);
  EXPECT_EQ(zu_fca_deltas(f.get(), audio.data(), 641, out.data(), 1), -1);
  EXPECT_STREQ(zu_fca_last_error(), "zu_fca_deltas: out_frames 1 is less than the 2 frames of 641 samples");
  for (float v : out) ASSERT_EQ(v, 5.0f);
  std::vector<float> bad(audio);
  // The bad sample sits inside the first frame, and the check below that out still holds 5 proves
  // the refusal comes before any row is written.
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(zu_fca_deltas(f.get(), bad.data(), 641, out.data(), 3), -1);
  EXPECT_STREQ(zu_fca_last_error(), "zu_fca_deltas: sample 100 is not a finite number — refusing to compute deltas");
  for (float v : out) ASSERT_EQ(v, 5.0f);
  EXPECT_EQ(zu_fca_deltas(f.get(), audio.data(), 641, out.data(), 3), 2);
  EXPECT_NE(out[0], 5.0f);
  // First value of the third row: a larger out_frames is accepted, but only the two computed rows
  // are filled.
  EXPECT_EQ(out[2 * 63], 5.0f);
  EXPECT_EQ(zu_fca_deltas(nullptr, audio.data(), 641, out.data(), 3), -1);
  EXPECT_STREQ(zu_fca_last_error(), "zu_fca_deltas: null handle");
  zu_fca_destroy(nullptr);
}

TEST(Fca, CreationAndRunFailuresAreReported) {
  const std::string dir = fcaDir();
  EXPECT_EQ(zu_fca_create((dir + "/missing.onnx").c_str(), (dir + "/fca_stream.onnx").c_str(), 1), nullptr);
  // rfind with position 0 is a prefix test. Only the prefix and the file name are pinned, leaving
  // the rest of the message free to change.
  EXPECT_EQ(std::string(zu_fca_last_error()).rfind("zu_fca_create: ", 0), 0u);
  EXPECT_NE(std::string(zu_fca_last_error()).find("missing.onnx"), std::string::npos) << zu_fca_last_error();
  EXPECT_EQ(zu_fca_create(nullptr, nullptr, 1), nullptr);
  EXPECT_STREQ(zu_fca_last_error(), "zu_fca_create: null model path");

  // Encoder and decoder swapped: the contract's input names are missing.
  FcaPtr f(zu_fca_create((dir + "/fca_stream.onnx").c_str(), (dir + "/fca_encoder.onnx").c_str(), 1));
  // Creation succeeds even with the models swapped; the mismatch surfaces only when deltas are
  // first computed.
  ASSERT_TRUE(f) << zu_fca_last_error();
  const std::vector<float> audio = speech(2000, 63);
  // 2000 samples round up to 4 frames, so the failure below cannot come from a short output
  // buffer.
  std::vector<float> out(4 * 63);
  EXPECT_EQ(zu_fca_deltas(f.get(), audio.data(), 2000, out.data(), 4), -1);
  EXPECT_EQ(std::string(zu_fca_last_error()).rfind("zu_fca_deltas: ", 0), 0u);
  EXPECT_NE(std::string(zu_fca_last_error()).find("input_values"), std::string::npos) << zu_fca_last_error();
}

}  // namespace
}  // namespace zu::test
