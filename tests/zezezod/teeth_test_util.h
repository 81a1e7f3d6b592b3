// Small helpers shared by the teeth tests: files, scratch directories, exception text.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace teeth_test {

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the test binary directory, private to this process (tests may run
// in parallel processes).
inline std::string scratchDir(const std::string& name) {
  // Removed with everything under it when the process exits.
  struct Root {
    std::string path = std::string(ZU_TEST_BINARY_DIR) + "/teeth_scratch/" + std::to_string(::getpid());
    ~Root() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  };
  static const Root root;
  const std::string dir = root.path + "/" + name;
  const std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot create " << dir;
  return dir;
}

// Text of the std::exception f throws, or "<no throw>".
inline std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no throw>";
}

// Whether the fixture interpreter has the training framework.
inline bool torchAvailable() {
  static const bool ok = std::system((std::string(ZU_PYTHON) + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
  return ok;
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
