// A private scratch directory per fuzzing process, emptied before every input, and a check that
// nothing was written beside it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/zu_fs.h"

namespace zu::fuzz {

class Scratch {
 public:
  // <tmp>/zu_fuzz_<tag>_XXXXXX/work: the outer directory holds nothing but work.
  explicit Scratch(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zu_fuzz_" + tag + "_XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    outer_ = pattern;
    work_ = outer_ + "/work";
  }
  ~Scratch() { fs::rmTree(outer_); }

  // Empties the work directory and returns its path.
  const std::string& fresh() {
    if (!fs::rmTree(work_) || !fs::mkdirs(work_)) std::abort();
    return work_;
  }
  const std::string& outer() const { return outer_; }

  // Aborts (a finding for the fuzzer) when anything but the work directory and the names given
  // appeared in the outer directory.
  void requireNothingOutside(std::initializer_list<const char*> allowed = {}) const {
    DIR* d = ::opendir(outer_.c_str());
    if (!d) std::abort();
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == "work") continue;
      bool ok = false;
      for (const char* a : allowed) ok = ok || name == a;
      if (!ok) {
        std::fprintf(stderr, "fuzz: %s was written outside the scratch directory\n", name.c_str());
        std::abort();
      }
    }
    ::closedir(d);
  }

  static void write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }

 private:
  std::string outer_, work_;
};

}  // namespace zu::fuzz
