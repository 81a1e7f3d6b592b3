#include "zu_pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zu::tool {
namespace {

// Temporary files in progress, so that Ctrl-C or a kill removes them too: a fixed table the
// signal handler can read without allocating (unlink is async-signal-safe).
constexpr int kSlots = 16;
constexpr size_t kPathMax = 4096;
char gTemps[kSlots][kPathMax];
volatile sig_atomic_t gUsed[kSlots];

void removeTempsAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (gUsed[i]) ::unlink(gTemps[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

int registerTemp(const std::string& path) {
  static const bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      if (std::signal(sig, SIG_IGN) != SIG_IGN) std::signal(sig, removeTempsAndDie);
    return true;
  }();
  (void)installed;
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i)
    if (!gUsed[i]) {
      std::memcpy(gTemps[i], path.c_str(), path.size() + 1);
      gUsed[i] = 1;
      return i;
    }
  return -1;
}

void releaseTemp(int slot) {
  if (slot >= 0) gUsed[slot] = 0;
}

}  // namespace

PendingFile::PendingFile(const std::string& finalPath) : final_(finalPath) {
  if (finalPath.empty() || finalPath.back() == '/') throw std::runtime_error("'" + finalPath + "' is not a file name");
  const size_t slash = finalPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
  const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    throw std::runtime_error("cannot write " + finalPath + ": directory " + dir + " does not exist");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write " + finalPath + ": " + dir + " is not a directory");
  if (::stat(finalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("cannot write " + finalPath + ": it is a directory");
  temp_ = (slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1)) + "." + name + ".partial-" +
          std::to_string(::getpid());
  slot_ = registerTemp(temp_);
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
  releaseTemp(slot_);
}

void PendingFile::commit() {
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    throw std::runtime_error("cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(errno));
  committed_ = true;
  releaseTemp(slot_);
  slot_ = -1;
}

}  // namespace zu::tool
