// A throw-away bundle directory for member-choice tests: manifest text plus copied members.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixture_videos.h"

namespace zu_test {

class BundleDir {
 public:
  BundleDir() : dir_(ZU_TEST_BINARY_DIR, "driver_bundle") {}

  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& member) const { return dir_ / member; }

  // A complete manifest of NT frames, W x H canvas, crop side; extra is inserted verbatim
  // (for example "\"P_hevc\": \"prior.mov\",").
  void writeManifest(int nt, int w, int h, int crop, const std::string& extra = "") const {
    std::ofstream out(path("manifest.json"));
    out << "{\"format\": \"zu-bundle-v0\", \"agent\": \"test\", " << extra << " \"NT\": " << nt << ", \"H\": " << h
        << ", \"W\": " << w << ", \"crop\": " << crop
        << ", \"amount\": 1.3, \"sigma\": 2.0, \"ksize\": 13, \"frames\": 0, \"M_src_w\": " << w
        << ", \"M_src_h\": " << h << "}";
  }
  void copy(const std::string& from, const std::string& member) const {
    const std::string to = path(member);
    const std::string slash = to.substr(0, to.rfind('/'));
    const std::string cmd = "mkdir -p '" + slash + "' && cp -r '" + from + "' '" + to + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("copy failed: " + cmd);
  }
  void writeZeros(const std::string& member, size_t bytes) const {
    std::ofstream out(path(member), std::ios::binary);
    const std::vector<char> zeros(bytes, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }

 private:
  zu::testcommon::TempDir dir_;
};

}  // namespace zu_test
