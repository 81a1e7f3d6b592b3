// Writing fixture files from tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace zu::testcommon {

// Creates dir and its missing parents (mode 0755); existing ones are left as they are.
inline void makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

// Writes bytes to path, creating its parent directories; throws "cannot write fixture " + path.
inline void writeFile(const std::string& path, const std::string& bytes) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path);
}

}  // namespace zu::testcommon
