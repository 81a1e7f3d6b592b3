// Test helper: writes bundle-kit bundles into a temporary directory, once per test binary.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zu::test {

// Runs tools/bundlekit/bundlekit.py into dir with extra arguments; throws when it fails.
inline void writeKitBundle(const std::string& dir, const std::string& args) {
  const std::string cmd = std::string(ZU_PYTHON) + " " + ZU_TEST_SOURCE_DIR + "/tools/bundlekit/bundlekit.py " + dir +
                          " " + args + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bundlekit failed: " + cmd);
}

// A fresh temporary directory under ZU_TEST_BINARY_DIR.
inline std::string tempDir(const std::string& tag) {
  std::string tmpl = std::string(ZU_TEST_BINARY_DIR) + "/" + tag + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace zu::test
