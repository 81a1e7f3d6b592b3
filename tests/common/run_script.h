// Running fixture scripts from tests.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zu::testcommon {

// The command line that runs the repository script at repoPath (relative to the source root)
// with Debian's python3, the interpreter that has onnx and numpy.
inline std::string pythonCommand(const std::string& repoPath, const std::string& args) {
  return std::string(ZU_PYTHON) + " " + ZU_TEST_SOURCE_DIR + "/" + repoPath + " " + args;
}

// Runs a shell command; throws what + " (" + exit status + "): " + cmd when it does not succeed.
inline void runOrThrow(const std::string& cmd, const std::string& what) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error(what + " (" + std::to_string(rc) + "): " + cmd);
}

}  // namespace zu::testcommon
