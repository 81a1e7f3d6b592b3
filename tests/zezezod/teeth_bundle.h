// A small teeth bundle on disk: manifest, bank sidecar, head weights and head configuration,
// with every JSON field overridable as text.
#pragma once

#include <map>
#include <string>

#include "teeth_test_util.h"

namespace teeth_test {

constexpr const char* kStampJson =
    "{\"canvas_w\": 64, \"canvas_h\": 64, \"window_x0\": 16, \"window_y0\": 24, \"window_w\": 32, \"window_h\": 16,"
    " \"pad\": 4, \"band_r0\": 2, \"band_r1\": 14, \"band_c0\": 4, \"band_c1\": 28, \"shift_margin\": 2}";

struct SidecarFields {
  std::map<std::string, std::string> f = {
      {"format", "\"zezezod_bank.v1\""},
      {"geometry", kStampJson},
      {"n_donors", "3"},
      {"track_order", "[2, 0, 1]"},
      {"cent", "[[30.5, 31.0], [32.0, 33.5], [29.0, 30.0]]"},
      {"aperture", "[0.1, 0.2, 0.3]"},
      {"c_canon", "[31.0, 32.0]"},
      {"codec", "{\"codec\": \"h264\", \"pix_fmt\": \"yuv444p\"}"},
  };
  std::string text() const {
    std::string s = "{";
    bool first = true;
    for (const auto& kv : f) {
      if (!first) s += ", ";
      first = false;
      s += "\"" + kv.first + "\": " + kv.second;
    }
    return s + "}";
  }
};

// Writes the four default members and a manifest (text given) into dir.
inline void writeTeethBundle(const std::string& dir, const SidecarFields& sidecar, const std::string& manifest,
                             bool withHead = true) {
  writeFile(dir + "/manifest.json", manifest);
  writeFile(dir + "/zezezod_bank.v1.mp4", std::string("track"));
  writeFile(dir + "/zezezod_bank.v1.json", sidecar.text());
  if (withHead) {
    writeFile(dir + "/zezezod_head.v1.pt", std::string("PK-head-bytes"));
    writeFile(dir + "/zezezod_head.v1.json", std::string("{\"retrieval\": {}}"));
  }
}

}  // namespace teeth_test
