// Temporary directories for tests: private scratch directories removed on destruction, and
// shared fixture directories built once and moved into place whole.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace zu::testcommon {

// Removes a file or a directory with everything under it, never following symbolic links; a
// missing path is no error.
inline void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// $TMPDIR when it is set and not empty, else /tmp.
inline std::string systemTempRoot() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh directory parent/prefix_XXXXXX, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir(const std::string& parent, const std::string& prefix) {
    std::string tmpl = parent + "/" + prefix + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Makes the shared directory dir unless ready() already holds: build(staging) fills a staging
// directory private to this process, which is then renamed to dir, so that concurrent test
// processes never see half a directory. When another process placed dir first, the staging copy
// is removed. Throws failure + dir when ready() still does not hold afterwards.
inline void placeOnce(const std::string& dir, const std::function<bool()>& ready,
                      const std::function<void(const std::string& staging)>& build, const std::string& failure) {
  if (ready()) return;
  const std::string staging = dir + ".staging." + std::to_string(::getpid());
  removeTree(staging);
  build(staging);
  if (std::rename(staging.c_str(), dir.c_str()) != 0) removeTree(staging);
  if (!ready()) throw std::runtime_error(failure + dir);
}

}  // namespace zu::testcommon
