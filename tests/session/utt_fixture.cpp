/*
 * Supplies session tests with generated kit directories, synthetic speech, bounded polling and
 * reference results. Kit paths sit in function-local statics, so each kit is set up on first use
 * and the strings stay valid until the process ends. A global test environment points the speech
 * frontend at its model and clears inherited settings before the first test runs. The reference
 * helpers work beside the session under test: engineRows drives an engine of its own, and the
 * frame helpers draw on a context passed in by the caller.
 */
#include "utt_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/run_script.h"
#include "common/speech_signal.h"
#include "common/temp_dir.h"
#include "render/test_renderer_kit.h"

namespace zu::test {
namespace {

bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An a2x kit directory written once per arguments under the test binary directory.
std::string a2xKit(const std::string& name, const std::string& cmd, const std::string& args, const std::string& probe) {
  const std::string root = std::string(ZU_TEST_BINARY_DIR) + "/utt_kit";
  ::mkdir(root.c_str(), 0755);
  const std::string dir = root + "/" + name;
  testcommon::placeOnce(
      dir, [&] { return isFile(dir + "/" + probe); },
      [&](const std::string& staging) {
        // The script writes to the staging path it is given, as in "engine <staging> --nt 6". The
        // final directory depends on the name alone, so calls with different arguments need
        // different names.
        testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/a2x_kit.py", cmd + " " + staging + " " + args),
                               "a2x kit failed");
      },
      "cannot place kit directory ");
  return dir;
}

// The whole binary runs on the short-window frontend.
class ShortFrontend : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string w2v = a2xKit("w2v_short", "w2v", "--pair new", "w2v8.onnx") + "/w2v8.onnx";
    ::setenv("W2V_ONNX", w2v.c_str(), 1);
    // Values inherited from the shell would change what the tests expect, for instance the default
    // steady key. A test that needs one of these sets it itself, after this point.
    for (const char* v : {"ZU_A2X_W2V_WIN_ONNX", "ZU_A2X_W2V_HEAD_ONNX", "ZU_A2X_W2V_RIGHT", "ZU_A2X_SILENCE_PRIME",
                          "ZU_A2X_CUDA", "ZU_UTT_PIPELINE_PASTE", "ZU_STEADY_MODEL", "ZU_UTT_ONSET_SI", "ZU_UTT_HYBRID",
                          "ZU_UTT_STAGE_REPORT"})
      ::unsetenv(v);
  }
};
// Registration happens during static initialization, before the tests are run, and the framework
// takes ownership of the object. The constant exists only to hold that call.
const auto* const kFrontend = ::testing::AddGlobalTestEnvironment(new ShortFrontend);

}  // namespace

const std::string& uttBundle() {
  static const std::string dir = sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 10 --batches 1,4");
  return dir;
}

const std::string& uttEngine() {
  static const std::string dir = a2xKit("engine_nt6", "engine", "--nt 6", "a2x_dec.onnx");
  return dir;
}

std::vector<int16_t> speechPcm(int samples, uint32_t seed) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  testcommon::synthSpeech(samples, seed, [&](int i, double env, double v, double noise) {
    // Speech peaks stay well below full scale: with env * v at 1 and no noise, 32767 * 0.3 * 0.5
    // gives 4915.
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(32767.0 * 0.3 * (env * v * 0.5 + noise)));
  });
  return out;
}

std::vector<float> toFloats(const std::vector<int16_t>& pcm) {
  std::vector<float> f(pcm.size());
  // The factor is 1/32768, so -32768 becomes -1.0 and 16384 becomes 0.5.
  for (size_t i = 0; i < pcm.size(); ++i) f[i] = float(pcm[i]) * 3.0517578e-5f;
  return f;
}

zu_ctx* openContext() { return zu_create(uttBundle().c_str(), "render", 1, ""); }

zu_utt_opts engineOptions() {
  zu_utt_opts o{};
  // The option borrows the pointer; the static string behind uttEngine keeps it valid.
  o.motion_dir = uttEngine().c_str();
  return o;
}

int waitReady(zu_utt* s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int r = 0;
  // A session still warming up at the deadline returns 0, which fails callers expecting 1 as well
  // as those expecting -1.
  while ((r = zu_utt_ready(s)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return r;
}

bool pullWait(zu_utt* s, Pulled& out, int timeoutMs) {
  out.rgb.resize(kUttFrameBytes);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (zu_utt_pull_frame(s, out.rgb.data(), out.rgb.size(), &out.info) == 1) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

EngineRows engineRows(const std::vector<float>& audio, int start) {
  EngineRows r;
  zu_a2x* a = zu_a2x_create(uttEngine().c_str(), 1);
  if (a == nullptr) {
    ADD_FAILURE() << zu_a2x_last_error();
    return r;
  }
  zu_a2x_reset(a, start, 1, 1);
  zu_a2x_push(a, audio.data(), static_cast<int>(audio.size()));
  zu_a2x_finish(a);
  std::vector<int> idx(64);
  // Room for 64 rows of 63 values. Pulls are capped to that, so 150 waiting rows would arrive as
  // 64, 64 and 22.
  std::vector<float> xs(64 * 63), xd(64 * 63);
  for (;;) {
    const int avail = zu_a2x_avail(a);
    if (avail <= 0) break;
    const int n = zu_a2x_pull(a, idx.data(), xs.data(), xd.data(), std::min(avail, 64));
    if (n <= 0) break;
    r.idx.insert(r.idx.end(), idx.begin(), idx.begin() + n);
    r.xs.insert(r.xs.end(), xs.begin(), xs.begin() + n * 63);
    r.xd.insert(r.xd.end(), xd.begin(), xd.begin() + n * 63);
  }
  zu_a2x_destroy(a);
  return r;
}

const std::vector<float>& xsTarget() {
  static const std::vector<float> v = [] {
    std::ifstream f(uttEngine() + "/xs_target.bin", std::ios::binary);
    std::vector<float> out(size_t(kUttNt) * 63);
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
    return out;
  }();
  return v;
}

std::vector<uint8_t> driverFrame(zu_ctx* ref, int i) {
  const size_t bytes = size_t(zu_width(ref)) * size_t(zu_height(ref)) * 3;
  const uint8_t* p = zu_target_frame(ref, i);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + bytes);
}

std::vector<uint8_t> renderedFrame(zu_ctx* ref, int i, const float* ks, const float* kd) {
  std::vector<uint8_t> out(size_t(zu_width(ref)) * size_t(zu_height(ref)) * 3);
  const float* crop = zu_render_kp_crop(ref, i, ks, kd);
  // A null crop stops the chain before the paste, and either failure yields an empty vector.
  if (crop == nullptr || zu_paste_crop(ref, i, crop, out.data(), out.size()) != 1) return {};
  return out;
}

}  // namespace zu::test
