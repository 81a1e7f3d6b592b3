// Test fixtures: small member videos made by tests/driver/fixtures/make_videos.sh with Debian's
// ffmpeg, generated once per script revision into the test binary directory, plus the
// synthetic pattern they were drawn from.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/run_script.h"
#include "common/temp_dir.h"

namespace zu_test {

using zu::testcommon::readBytes;

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Directory holding the fixture videos; made on first use (the name carries a hash of the
// script, so an edited script makes a fresh set). Parallel test processes each build into
// their own staging directory and the first rename wins.
inline const std::string& videoDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    const std::string script = std::string(ZU_TEST_SOURCE_DIR) + "/tests/driver/fixtures/make_videos.sh";
    const std::string text = zu::testcommon::readFile(script);
    if (text.empty()) throw std::runtime_error("fixture script missing: " + script);
    dir = std::string(ZU_TEST_BINARY_DIR) + "/driver_fixtures_" + std::to_string(std::hash<std::string>{}(text));
    zu::testcommon::placeOnce(
        dir, [] { return exists(dir + "/garbage.mp4"); },
        [&](const std::string& staging) {
          zu::testcommon::runOrThrow("bash '" + script + "' '" + staging + "'", "fixture script failed");
        },
        "fixture directory not made: ");
  });
  return dir;
}

inline std::string video(const std::string& name) { return videoDir() + "/" + name; }

// The pattern of make_videos.sh. Luma at (x, y) of frame n; chroma at chroma-plane sample
// (cx, cy), where (sx, sy) is the luma size over the chroma plane size (2 for even 4:2:0
// frames, 1 for 4:4:4).
inline int patternY(int x, int y, int n) { return (x < 8 && y < 8) ? 16 + 16 * n : (3 * x + 5 * y + 7 * n) % 256; }
inline bool neutralChroma(int cx, int cy, double sx, double sy) { return cx * sx < 8.0 && cy * sy < 8.0; }
inline int patternU(int cx, int cy, int n, double sx, double sy) {
  return neutralChroma(cx, cy, sx, sy) ? 128 : (7 * cx + 2 * cy + 11 * n) % 256;
}
inline int patternV(int cx, int cy, int n, double sx, double sy) {
  return neutralChroma(cx, cy, sx, sy) ? 128 : 255 - (3 * cx + 9 * cy + 13 * n) % 256;
}

}  // namespace zu_test
