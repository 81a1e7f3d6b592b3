// The offline stream through its C interface on kit bundles: creation refusals, the edge cases of
// a run, and every delivered frame against zu_render_kp_crop + zu_paste_crop of its planned driver
// frame and keypoints, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "bundle/bundle_fixture.h"
#include "session/stream_fixture.h"
#include "zu/zu.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

StreamPtr openStream(const std::string& bundle, unsigned skip = 0, float scale = 1.0f) {
  return StreamPtr(zu_stream_create(bundle.c_str(), streamEncoder(bundle).c_str(), 1, skip, scale));
}

// The frame a stream must deliver for driver frame si at keypoints xs, xd, made with the context
// calls on a context of its own.
class Reference {
 public:
  explicit Reference(const std::string& bundle)
      : ctx_(zu_create(bundle.c_str(), "render", 1, "")),
        fca_(zu_fca_create(streamEncoder(bundle).c_str(), (bundle + "/fca_stream.onnx").c_str(), 1)),
        targets_(streamTargets(bundleKit(bundle), zu_nt(ctx_.get()))) {}
  bool ok() const { return ctx_ && fca_; }

  std::vector<float> deltas(const std::vector<float>& audio) {
    const int T = (int(audio.size()) + 639) / 640;
    std::vector<float> d(size_t(T) * 63);
    EXPECT_EQ(zu_fca_deltas(fca_.get(), audio.data(), int(audio.size()), d.data(), T), T) << zu_fca_last_error();
    return d;
  }
  const float* target(int si) const { return targets_.data() + size_t(si) * 63; }
  std::vector<uint8_t> frame(int si, const float* xs, const float* xd) {
    std::vector<uint8_t> out(size_t(kStreamWidth) * kStreamHeight * 3);
    const float* crop = zu_render_kp_crop(ctx_.get(), si, xs, xd);
    EXPECT_NE(crop, nullptr) << zu_last_error();
    if (crop) {
      EXPECT_EQ(zu_paste_crop(ctx_.get(), si, crop, out.data(), out.size()), 1) << zu_last_error();
    }
    return out;
  }

 private:
  // The kit directory a stream bundle was copied from (its drive table holds the base keypoints).
  static std::string bundleKit(const std::string& bundle) { return bundle.substr(0, bundle.rfind("_stream_")); }
  ContextPtr ctx_;
  FcaPtr fca_;
  std::vector<float> targets_;
};

struct RunCase {
  const char* name;
  int nt;
  unsigned skip;
  float scale;
  int samples;
  std::vector<int> driverFrames;  // of the delivered frames
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class StreamRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(StreamRun, EveryFrameIsTheRenderAndPasteOfItsPlannedRow) {
  const RunCase& c = GetParam();
  const std::string bundle = streamBundle(c.nt);
  StreamPtr s = openStream(bundle, c.skip, c.scale);
  ASSERT_TRUE(s) << zu_stream_last_error();
  Reference ref(bundle);
  ASSERT_TRUE(ref.ok()) << zu_last_error() << zu_fca_last_error();

  const std::vector<float> audio = streamSpeech(c.samples);
  Collected got;
  ASSERT_EQ(zu_stream_run(s.get(), audio.data(), c.samples, &Collected::callback, &got), int(c.driverFrames.size()))
      << zu_stream_last_error();
  EXPECT_STREQ(zu_stream_last_error(), "");
  EXPECT_EQ(got.width, kStreamWidth);
  EXPECT_EQ(got.height, kStreamHeight);
  ASSERT_EQ(got.frames.size(), c.driverFrames.size());

  const std::vector<float> deltas = ref.deltas(audio);
  int movedByDelta = 0;
  for (size_t u = 0; u < c.driverFrames.size(); ++u) {
    EXPECT_EQ(got.index[u], int(u));
    const int si = c.driverFrames[u];
    const float* xs = ref.target(si);
    std::vector<float> xd(xs, xs + 63);
    if (c.scale != 0.0f)
      for (int j = 0; j < 63; ++j) xd[size_t(j)] = xs[j] + c.scale * deltas[(u + c.skip) * 63 + size_t(j)];
    ASSERT_EQ(got.frames[u], ref.frame(si, xs, xd.data())) << "frame " << u << " (driver frame " << si << ")";
    if (c.scale != 0.0f && got.frames[u] != ref.frame(si, xs, xs)) ++movedByDelta;
  }
  // The comparison has teeth: the speech deltas do move the rendered face.
  if (c.scale != 0.0f) {
    EXPECT_GT(movedByDelta, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRun,
    ::testing::Values(RunCase{"threeFramesSkipTwo", 3, 2, 1.0f, 4 * 640 + 5, {2, 0, 1}},
                      RunCase{"oneDriverFrame", 1, 0, 1.0f, 3 * 640, {0, 0, 0}},
                      RunCase{"scaleZeroRendersTheTargets", 3, 0, 0.0f, 3 * 640 + 1, {0, 1, 2, 0}},
                      RunCase{"wrapsWithHalfScale", 3, 1, 0.5f, 6 * 640, {1, 2, 0, 1, 2}}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

TEST(StreamApi, EmptyClipsAndSkipsDeliverNothing) {
  StreamPtr s = openStream(streamBundle(3), 2);
  ASSERT_TRUE(s) << zu_stream_last_error();
  const std::vector<float> audio = streamSpeech(2 * 640 + 1);
  Collected got;
  struct Case { const float* audio; int samples; };
  // No samples; two frames with two skipped (a negative count is a failure: hostile_input_test).
  for (const Case c : {Case{audio.data(), 0}, Case{nullptr, 0}, Case{audio.data(), 2 * 640}}) {
    EXPECT_EQ(zu_stream_run(s.get(), c.audio, c.samples, &Collected::callback, &got), 0) << c.samples;
    EXPECT_STREQ(zu_stream_last_error(), "");
  }
  EXPECT_TRUE(got.frames.empty());
  // A null callback: the frames are still made and counted.
  EXPECT_EQ(zu_stream_run(s.get(), audio.data(), 2 * 640 + 1, nullptr, nullptr), 1) << zu_stream_last_error();
}

TEST(StreamApi, RunsRestartTheDriverAndRepeatExactly) {
  StreamPtr s = openStream(streamBundle(3));
  ASSERT_TRUE(s) << zu_stream_last_error();
  const std::vector<float> audio = streamSpeech(5 * 640);
  Collected first, second;
  ASSERT_EQ(zu_stream_run(s.get(), audio.data(), 4 * 640, &Collected::callback, &first), 4);
  ASSERT_EQ(zu_stream_run(s.get(), audio.data(), 4 * 640, &Collected::callback, &second), 4);
  EXPECT_EQ(first.frames, second.frames);
  EXPECT_NE(first.frames[0], first.frames[1]);
}

// A bundle handed over as a single-file container: the decoder and the target keypoints are read
// from the directory it unwraps to, and the frames are those of the plain directory.
TEST(StreamApi, OpensAContainerLikeItsDirectory) {
  const std::string bundle = streamBundle(3);
  TempDir work("stream_imx");
  const std::string container = work.path() + "/bundle.imx";
  testcommon::writeFile(container, zu::testing::imxContainer(zu::testing::membersOfDir(bundle)));
  StreamPtr fromDir = openStream(bundle);
  StreamPtr fromContainer(zu_stream_create(container.c_str(), streamEncoder(bundle).c_str(), 1, 0, 1.0f));
  ASSERT_TRUE(fromDir) << zu_stream_last_error();
  ASSERT_TRUE(fromContainer) << zu_stream_last_error();
  const std::vector<float> audio = streamSpeech(3 * 640);
  Collected a, b;
  ASSERT_EQ(zu_stream_run(fromDir.get(), audio.data(), int(audio.size()), &Collected::callback, &a), 3);
  ASSERT_EQ(zu_stream_run(fromContainer.get(), audio.data(), int(audio.size()), &Collected::callback, &b), 3)
      << zu_stream_last_error();
  EXPECT_EQ(a.frames, b.frames);
}

// The director of the host's choice: a bundle whose per-frame director is named model_alt.onnx
// gives the original bundle's frames with model key "alt", and no frames with the default key.
TEST(StreamApi, RunsTheDirectorMemberTheHostNames) {
  const std::string bundle = streamBundle(3);
  TempDir work("stream_alt");
  const std::string alt = work.path() + "/bundle";
  fs::copy(bundle, alt, fs::copy_options::recursive);
  fs::rename(alt + "/model_render.onnx", alt + "/model_alt.onnx");
  const std::vector<float> audio = streamSpeech(3 * 640);
  Collected want, got;
  StreamPtr original = openStream(bundle);
  ASSERT_TRUE(original) << zu_stream_last_error();
  ASSERT_EQ(zu_stream_run(original.get(), audio.data(), int(audio.size()), &Collected::callback, &want), 3);
  for (const char* key : {"alt", "render"}) {
    StreamPtr s(zu_stream_create_director(alt.c_str(), streamEncoder(alt).c_str(), key, 1, "", 0, 1.0f));
    ASSERT_TRUE(s) << zu_stream_last_error();
    const int n = zu_stream_run(s.get(), audio.data(), int(audio.size()), &Collected::callback, &got);
    if (std::string(key) == "alt") {
      ASSERT_EQ(n, 3) << zu_stream_last_error();
      EXPECT_EQ(got.frames, want.frames);
    } else {
      EXPECT_EQ(n, -1);
      // The failing render's own reason follows the run's: the director member that is missing.
      const std::string error = zu_stream_last_error();
      EXPECT_EQ(error.rfind("zu_stream_run: render/paste failed: rendering driver frame ", 0), 0u) << error;
      EXPECT_NE(error.find("zu_render_kp_crop: "), std::string::npos) << error;
      EXPECT_NE(error.find("model_render.onnx"), std::string::npos) << error;
    }
  }
}

TEST(StreamApi, QueriesAndNullHandles) {
  StreamPtr s = openStream(streamBundle(3));
  ASSERT_TRUE(s) << zu_stream_last_error();
  EXPECT_STREQ(zu_stream_last_error(), "");
  EXPECT_EQ(zu_stream_width(s.get()), kStreamWidth);
  EXPECT_EQ(zu_stream_height(s.get()), kStreamHeight);
  EXPECT_EQ(zu_stream_width(nullptr), 0);
  EXPECT_EQ(zu_stream_height(nullptr), 0);
  zu_stream_destroy(nullptr);
  const float sample = 0.0f;
  EXPECT_EQ(zu_stream_run(nullptr, &sample, 1, nullptr, nullptr), -1);
  EXPECT_STREQ(zu_stream_last_error(), "zu_stream_run: NULL stream");
  // Samples that are not finite: the FCA engine refuses them and the run names itself, then it.
  const float bad[2] = {0.0f, std::nanf("")};
  EXPECT_EQ(zu_stream_run(s.get(), bad, 2, nullptr, nullptr), -1);
  EXPECT_EQ(std::string(zu_stream_last_error()).rfind("zu_stream_run: zu_fca_deltas: sample 1 is not a finite number", 0),
            0u)
      << zu_stream_last_error();
}

TEST(StreamApi, SecondRunDuringARunIsRefused) {
  StreamPtr s = openStream(streamBundle(3));
  ASSERT_TRUE(s) << zu_stream_last_error();
  const std::vector<float> audio = streamSpeech(2 * 640);
  int nested = 0;
  std::string nestedError;
  Collected got;
  got.onEach = [&](int) {
    nested = zu_stream_run(s.get(), audio.data(), int(audio.size()), nullptr, nullptr);
    nestedError = zu_stream_last_error();
  };
  EXPECT_EQ(zu_stream_run(s.get(), audio.data(), int(audio.size()), &Collected::callback, &got), 2);
  // The outer run succeeded: the nested refusal's text does not outlive it.
  EXPECT_STREQ(zu_stream_last_error(), "");
  EXPECT_EQ(nested, -1);
  EXPECT_EQ(nestedError,
            "zu_stream_run: another run is in progress on this stream — refusing to start a second one");
  // The stream runs again once the first run has ended.
  EXPECT_EQ(zu_stream_run(s.get(), audio.data(), int(audio.size()), nullptr, nullptr), 2) << zu_stream_last_error();
}

// Driver frame k cannot be decoded: frames 0..k-1 are delivered, then the run fails.
TEST(StreamApi, PasteFailureAtFrameKGivesKCallbacks) {
  for (int k : {0, 3}) {
    SCOPED_TRACE("k " + std::to_string(k));
    TempDir copy("stream_badframe");
    copyTree(streamBundle(5), copy.path());
    char name[40];
    std::snprintf(name, sizeof name, "/target_frames/frame_%06d.jpg", k);
    testcommon::writeFile(copy.path() + name, "not a jpeg");
    StreamPtr s = openStream(copy.path());
    ASSERT_TRUE(s) << zu_stream_last_error();
    const std::vector<float> audio = streamSpeech(6 * 640);
    Collected got;
    EXPECT_EQ(zu_stream_run(s.get(), audio.data(), int(audio.size()), &Collected::callback, &got), -1);
    const std::string error = zu_stream_last_error();
    EXPECT_EQ(error.rfind("zu_stream_run: render/paste failed: pasting into driver frame " + std::to_string(k) +
                              ": zu_paste_crop: ", 0), 0u) << error;
    std::vector<int> expected;
    for (int u = 0; u < k; ++u) expected.push_back(u);
    EXPECT_EQ(got.index, expected);
  }
}

TEST(StreamApi, CreateRefusals) {
  const std::string good = streamBundle(3);
  const std::string encoder = streamEncoder(good);
  auto refusal = [](const std::string& bundle, const char* encoder) {
    StreamPtr s(zu_stream_create(bundle.c_str(), encoder, 1, 0, 1.0f));
    EXPECT_FALSE(s);
    return std::string(zu_stream_last_error());
  };
  auto startsWith = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };

  // The stream entry names itself, then the context's own text, which names zu_create once.
  const std::string missing = refusal(good + "_absent", encoder.c_str());
  EXPECT_TRUE(startsWith(missing, "zu_stream_create: zu_create: ")) << missing;
  EXPECT_FALSE(startsWith(missing, "zu_stream_create: zu_create: zu_create: ")) << missing;
  EXPECT_EQ(refusal(good, nullptr), "zu_stream_create: NULL encoder_onnx");
  {
    StreamPtr s(zu_stream_create(good.c_str(), encoder.c_str(), 1, 0, std::nanf("")));
    EXPECT_FALSE(s);
    EXPECT_STREQ(zu_stream_last_error(),
              "zu_stream_create: delta_scale nan is not a finite number — refusing to create a stream");
  }
  const std::string noEncoder = refusal(good, (good + "/absent.onnx").c_str());
  EXPECT_TRUE(startsWith(noEncoder, "zu_stream_create: zu_fca_create: ")) << noEncoder;
  EXPECT_FALSE(startsWith(noEncoder, "zu_stream_create: zu_fca_create: zu_fca_create: ")) << noEncoder;

  TempDir copy("stream_create");
  copyTree(good, copy.path());
  fs::remove(copy.path() + "/fca_stream.onnx");
  const std::string noDecoder = refusal(copy.path(), encoder.c_str());
  EXPECT_TRUE(startsWith(noDecoder, "zu_stream_create: zu_fca_create: ")) << noDecoder;
  copyTree(good, copy.path());

  const std::string xsTarget = copy.path() + "/xs_target.bin";
  const char* kXsRefusal = "zu_stream_create: cannot read xs_target.bin (NT*63 f32)";
  fs::remove(xsTarget);
  EXPECT_EQ(refusal(copy.path(), encoder.c_str()), kXsRefusal);
  for (uintmax_t bytes : {uintmax_t(0), uintmax_t(3 * 63 * 4 - 1), uintmax_t(3 * 63 * 4 + 4)}) {
    copyTree(good, copy.path());
    fs::resize_file(xsTarget, bytes);
    EXPECT_EQ(refusal(copy.path(), encoder.c_str()), kXsRefusal) << bytes << " bytes";
  }
  fs::remove(xsTarget);
  fs::create_directory(xsTarget);
  EXPECT_EQ(refusal(copy.path(), encoder.c_str()), kXsRefusal) << "a directory in the member's place";

  // A success clears the text.
  StreamPtr ok = openStream(good);
  EXPECT_TRUE(ok);
  EXPECT_STREQ(zu_stream_last_error(), "");
}

}  // namespace
}  // namespace zu::test
