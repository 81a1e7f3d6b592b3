// Bundles for the offline stream tests: a bundle-kit bundle (JPEG driver frames, 64-pixel crops)
// with the FCA networks beside it and a target keypoint table whose rows differ, plus
// deterministic speech-like audio.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/run_script.h"
#include "common/temp_dir.h"
#include "common/write_file.h"
#include "render/test_renderer_kit.h"
#include "zu/zu.h"

namespace zu::test {

constexpr int kStreamCrop = 64, kStreamWidth = 160, kStreamHeight = 120;

// nt rows of target keypoints: the kit's source keypoints moved a little differently per row.
inline std::vector<float> streamTargets(const std::string& kitDir, int nt) {
  const std::string xs = testcommon::readFile(kitDir + "/drive/xs.f32");
  std::vector<float> row(63);
  std::memcpy(row.data(), xs.data(), sizeof(float) * 63);
  std::vector<float> rows(size_t(nt) * 63);
  for (int r = 0; r < nt; ++r)
    for (int j = 0; j < 63; ++j) rows[size_t(r) * 63 + size_t(j)] = row[size_t(j)] + 0.02f * float(r) * float(j % 3 - 1);
  return rows;
}

// A shared stream bundle with nt identity frames (read-only for the caller).
inline std::string streamBundle(int nt) {
  const std::string kit = sharedKit("--nt " + std::to_string(nt) + " --crop 64 --width 160 --height 120 --frames 4 --driver jpg");
  std::ostringstream key;
  key << kit;
  for (const char* script : {"a2x_kit.py", "a2x_nets.py"}) {
    std::ifstream f(std::string(ZU_TEST_SOURCE_DIR) + "/tools/bundlekit/" + script, std::ios::binary);
    key << f.rdbuf();
  }
  const std::string dir = kit + "_stream_" + std::to_string(std::hash<std::string>{}(key.str()));
  testcommon::placeOnce(
      dir, [&] { return std::filesystem::exists(dir + "/xs_target.bin"); },
      [&](const std::string& staging) {
        copyTree(kit, staging);
        testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/a2x_kit.py", "fca " + staging + " > /dev/null"),
                               "a2x_kit fca failed");
        const std::vector<float> rows = streamTargets(kit, nt);
        testcommon::writeFile(staging + "/xs_target.bin",
                              std::string(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float)));
      },
      "stream bundle not written: ");
  return dir;
}

inline std::string streamEncoder(const std::string& bundle) { return bundle + "/fca_encoder.onnx"; }

// Voiced syllables about four times a second over a faint hiss.
inline std::vector<float> streamSpeech(int samples) {
  std::vector<float> a(size_t(std::max(samples, 0)));
  uint32_t noise = 12345;
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double voice = std::sin(2 * M_PI * 140.0 * t) + 0.5 * std::sin(2 * M_PI * 280.0 * t + 0.3) +
                         0.25 * std::sin(2 * M_PI * 910.0 * t);
    noise = noise * 1664525u + 1013904223u;
    a[size_t(i)] = float(0.3 * envelope * voice + 0.01 * (double(noise >> 8) / double(1u << 24) - 0.5));
  }
  return a;
}

struct StreamDeleter {
  void operator()(zu_stream* s) const { zu_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<zu_stream, StreamDeleter>;

struct CtxDeleter {
  void operator()(zu_ctx* c) const { zu_destroy(c); }
};
using ContextPtr = std::unique_ptr<zu_ctx, CtxDeleter>;

struct FcaDeleter {
  void operator()(zu_fca* f) const { zu_fca_destroy(f); }
};
using FcaPtr = std::unique_ptr<zu_fca, FcaDeleter>;

// Every frame a run delivers, copied.
struct Collected {
  std::vector<int> index;
  std::vector<std::vector<uint8_t>> frames;
  int width = 0, height = 0;
  std::function<void(int)> onEach;  // optional, called after the frame is kept

  static int callback(void* user, int u, const uint8_t* rgb, int w, int h) {
    auto* c = static_cast<Collected*>(user);
    c->index.push_back(u);
    c->frames.emplace_back(rgb, rgb + size_t(w) * size_t(h) * 3);
    c->width = w;
    c->height = h;
    if (c->onEach) c->onEach(u);
    return 0;
  }
};

}  // namespace zu::test
