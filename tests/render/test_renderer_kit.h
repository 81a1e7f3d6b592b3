// Test helper: writes bundle-kit bundles into temporary directories that are removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zu::test {

// Runs tools/bundlekit/bundlekit.py into dir with extra arguments; throws when it fails.
inline void writeKitBundle(const std::string& dir, const std::string& args) {
  const std::string cmd = std::string(ZU_PYTHON) + " " + ZU_TEST_SOURCE_DIR + "/tools/bundlekit/bundlekit.py " + dir +
                          " " + args + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bundlekit failed: " + cmd);
}

// A fresh directory under ZU_TEST_BINARY_DIR, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string tmpl = std::string(ZU_TEST_BINARY_DIR) + "/" + tag + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zu::test
