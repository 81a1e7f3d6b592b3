// Test helper: bundle-kit bundles for the tests. A kit is written once per set of arguments and
// kit-script contents into ZU_TEST_BINARY_DIR/kits and shared by every test process; tests that
// change a bundle work on a TempDir copy.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zu::test {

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

// Runs tools/bundlekit/bundlekit.py into dir with extra arguments; throws when it fails.
inline void writeKitBundle(const std::string& dir, const std::string& args) {
  const std::string cmd = std::string(ZU_PYTHON) + " " + ZU_TEST_SOURCE_DIR + "/tools/bundlekit/bundlekit.py " + dir +
                          " " + args + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bundlekit failed: " + cmd);
}

// The directory of a kit bundle written with these arguments (read-only for the caller).
inline std::string sharedKit(const std::string& args) {
  namespace fs = std::filesystem;
  std::ostringstream key;
  key << args;
  for (const char* script : {"bundlekit.py", "kit_face.py", "kit_graphs.py", "kit_members.py"}) {
    std::ifstream f(std::string(ZU_TEST_SOURCE_DIR) + "/tools/bundlekit/" + script, std::ios::binary);
    key << f.rdbuf();
  }
  const std::string root = std::string(ZU_TEST_BINARY_DIR) + "/kits";
  fs::create_directories(root);
  const std::string dir = root + "/kit_" + std::to_string(std::hash<std::string>{}(key.str()));
  if (fs::exists(dir + "/manifest.json")) return dir;
  // Written aside and renamed into place, so concurrent test processes never see half a kit.
  const std::string staging = dir + ".staging" + std::to_string(::getpid());
  fs::remove_all(staging);
  writeKitBundle(staging, args);
  std::error_code ec;
  fs::rename(staging, dir, ec);
  if (ec) fs::remove_all(staging);  // another process won the race; its kit is the same
  if (!fs::exists(dir + "/manifest.json")) throw std::runtime_error("kit not written: " + dir);
  return dir;
}

// A private copy of a directory tree.
inline void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
}

}  // namespace zu::test
