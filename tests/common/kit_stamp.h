// A stamp of kit scripts for test caches: an edited script gives a fresh kit directory.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace zu::testcommon {

// Hash of the sizes and modification times of the named scripts under tools/bundlekit/ (a
// missing script is skipped), as 16 hex digits.
inline std::string kitStamp(std::initializer_list<const char*> scripts) {
  unsigned long long h = 1469598103934665603ull;
  for (const char* name : scripts) {
    struct stat st;
    const std::string path = std::string(ZU_TEST_SOURCE_DIR) + "/tools/bundlekit/" + name;
    if (::stat(path.c_str(), &st) != 0) continue;
    for (unsigned long long v : {static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtime),
                                 static_cast<unsigned long long>(st.st_mtim.tv_nsec)})
      h = (h ^ v) * 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", h);
  return buf;
}

}  // namespace zu::testcommon
