// Test helper: bundle-kit bundles for the tests. A kit is written once per set of arguments and
// kit-script contents into ZU_TEST_BINARY_DIR/kits and shared by every test process; tests that
// change a bundle work on a TempDir copy.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bundle/zu_bundle.h"
#include "common/run_script.h"
#include "common/temp_dir.h"

namespace zu::test {

// A fresh directory under ZU_TEST_BINARY_DIR, removed with everything in it on destruction.
class TempDir : public testcommon::TempDir {
 public:
  explicit TempDir(const std::string& tag) : testcommon::TempDir(ZU_TEST_BINARY_DIR, tag) {}
};

// Runs tools/bundlekit/bundlekit.py into dir with extra arguments; throws when it fails.
inline void writeKitBundle(const std::string& dir, const std::string& args) {
  testcommon::runOrThrow(testcommon::pythonCommand("tools/bundlekit/bundlekit.py", dir + " " + args + " > /dev/null"),
                         "bundlekit failed");
}

// The directory of a kit bundle written with these arguments (read-only for the caller).
inline std::string sharedKit(const std::string& args) {
  namespace fs = std::filesystem;
  std::ostringstream key;
  key << args;
  for (const char* script : {"bundlekit.py", "kit_face.py", "kit_graphs.py", "kit_members.py", "kit_m4b.py"}) {
    std::ifstream f(std::string(ZU_TEST_SOURCE_DIR) + "/tools/bundlekit/" + script, std::ios::binary);
    key << f.rdbuf();
  }
  const std::string root = std::string(ZU_TEST_BINARY_DIR) + "/kits";
  fs::create_directories(root);
  const std::string dir = root + "/kit_" + std::to_string(std::hash<std::string>{}(key.str()));
  // Concurrent test processes never see half a kit; when two write one, both kits are the same.
  testcommon::placeOnce(
      dir, [&] { return fs::exists(dir + "/manifest.json"); },
      [&](const std::string& staging) { writeKitBundle(staging, args); }, "kit not written: ");
  return dir;
}

// A bundle's manifest, identity and drive tables, loaded as the renderer tests use them.
struct Loaded {
  Manifest manifest;
  std::unique_ptr<Identity> identity;
  Drive drive;
  explicit Loaded(const std::string& dir)
      : manifest(loadManifest(dir)), identity(std::make_unique<Identity>(manifest)), drive(loadDrive(manifest)) {}
  // Source and driven keypoints of drive frame d.
  const float* xs(int d) const { return drive.xs.data() + size_t(d) * 63; }
  const float* xd(int d) const { return drive.xd.data() + size_t(d) * 63; }
};

// A private copy of a directory tree.
inline void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
}

}  // namespace zu::test
