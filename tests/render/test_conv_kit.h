// Test helper: the kit's full m4b director graphs (tools/bundlekit/kit_m4b.py), written once per
// argument set and kit-script contents under ZU_TEST_BINARY_DIR/conv_graphs, and the inputs the
// convolution backend tests feed them.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/zu_half.h"
#include "common/run_script.h"
#include "common/temp_dir.h"

namespace zu::test {

// The path of kit_m4b.py's graph for these arguments (e.g. "--batch 4 --expose").
inline std::string m4bGraph(const std::string& args) {
  namespace fs = std::filesystem;
  std::ostringstream key;
  key << args;
  std::ifstream script(std::string(ZU_TEST_SOURCE_DIR) + "/tools/bundlekit/kit_m4b.py", std::ios::binary);
  key << script.rdbuf();
  const std::string root = std::string(ZU_TEST_BINARY_DIR) + "/conv_graphs";
  fs::create_directories(root);
  const std::string dir = root + "/m4b_" + std::to_string(std::hash<std::string>{}(key.str()));
  testcommon::placeOnce(
      dir, [&] { return fs::exists(dir + "/model.onnx"); },
      [&](const std::string& staging) {
        fs::create_directories(staging);
        testcommon::runOrThrow(
            testcommon::pythonCommand("tools/bundlekit/kit_m4b.py", staging + "/model.onnx " + args + " > /dev/null"),
            "kit_m4b failed");
      },
      "m4b graph not written: ");
  return dir + "/model.onnx";
}

// Inputs of n items, in halves where the backend takes halves.
struct M4bInputs {
  int n = 0;
  std::vector<std::vector<uint16_t>> pooled, P;  // 65536 and 3 x 512 x 512 halves per item
  std::vector<float> ks, kd;                      // 63 floats per item

  M4bInputs(int items, uint32_t seed) : n(items) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
      std::vector<uint16_t> p(65536), img(3 * 512 * 512);
      for (uint16_t& v : p) v = half::fromFloat(normal(rng));
      const float phase = unit(rng) * 3.0f;
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 512; ++y)
          for (int x = 0; x < 512; ++x)
            img[(size_t(c) * 512 + y) * 512 + x] = half::fromFloat(
                0.5f + 0.3f * std::sin(0.031f * x * (c + 1) + phase) * std::cos(0.023f * y + 0.5f * c) +
                0.1f * std::sin(0.2f * (x + y)));
      pooled.push_back(std::move(p));
      P.push_back(std::move(img));
      for (int k = 0; k < 21; ++k) {
        const float sx = 0.7f * unit(rng), sy = 0.7f * unit(rng);
        ks.insert(ks.end(), {sx, sy, 0.1f * unit(rng)});
        kd.insert(kd.end(), {sx + 0.08f * unit(rng), sy + 0.08f * unit(rng), 0.1f * unit(rng)});
      }
    }
  }
  std::vector<const uint16_t*> pooledPointers() const {
    std::vector<const uint16_t*> v;
    for (const auto& p : pooled) v.push_back(p.data());
    return v;
  }
  std::vector<const uint16_t*> pPointers() const {
    std::vector<const uint16_t*> v;
    for (const auto& p : P) v.push_back(p.data());
    return v;
  }
  // The halves of every item one after another, as floats.
  static std::vector<float> widen(const std::vector<std::vector<uint16_t>>& items) {
    std::vector<float> out;
    for (const auto& item : items)
      for (uint16_t h : item) out.push_back(half::toFloat(h));
    return out;
  }
};

}  // namespace zu::test
