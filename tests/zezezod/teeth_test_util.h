// Small helpers shared by the teeth tests: files, scratch directories, exception text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/run_script.h"
#include "common/temp_dir.h"
#include "common/write_file.h"

namespace teeth_test {

using zu::testcommon::errorOf;
using zu::testcommon::pythonCommand;
using zu::testcommon::readBytes;
using zu::testcommon::runOrThrow;
using zu::testcommon::writeFile;

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  writeFile(path, std::string(data.begin(), data.end()));
}

// A fresh, empty directory under the test binary directory, private to this process (tests may
// run in parallel processes); everything under it goes when the process exits.
inline std::string scratchDir(const std::string& name) {
  static const zu::testcommon::TempDir root(ZU_TEST_BINARY_DIR, "teeth_scratch");
  const std::string dir = root / name;
  zu::testcommon::removeTree(dir);
  zu::testcommon::makeDirs(dir);
  if (!std::filesystem::is_directory(dir)) ADD_FAILURE() << "cannot create " << dir;
  return dir;
}

// Whether the fixture interpreter has the training framework.
inline bool torchAvailable() {
  static const bool ok = std::system((std::string(ZU_PYTHON) + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
  return ok;
}

// The bytes cut at a random length when cut holds, else with `flips` random bytes overwritten.
template <class Bytes>
Bytes damaged(Bytes bytes, bool cut, std::mt19937& rng, int flips = 2) {
  if (cut) {
    bytes.resize(rng() % bytes.size());
    return bytes;
  }
  for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<typename Bytes::value_type>(rng());
  return bytes;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Lips: corners at (cx -/+ hw, cy), top and bottom at (cx, cy -/+ hh).
inline std::vector<float> lipFrame(float cx, float cy, float hw, float hh) {
  std::vector<float> kp(63, 0.0f);
  const float pts[4][2] = {{cx - hw, cy}, {cx + hw, cy}, {cx, cy - hh}, {cx, cy + hh}};
  for (int i = 0; i < 4; ++i) {
    kp[3 * (13 + i)] = pts[i][0];
    kp[3 * (13 + i) + 1] = pts[i][1];
  }
  return kp;
}

// A four-vertex lip template on the lip rows 13..16; extra is spliced in before the closing brace.
inline std::string lipTemplate(const std::string& extra = "", const std::string& feather = "4",
                               const std::string& canvas = "128") {
  return "{\"format\": \"lip-template-v1\", \"canvas\": " + canvas + ", \"feather_px\": " + feather +
         ", \"u_canon\": [[-1, -1], [1, -1], [1, 1], [-1, 1]], \"lip_idx\": [13, 14, 15, 16]" + extra + "}";
}

}  // namespace teeth_test
