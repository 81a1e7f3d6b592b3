#include "zu_pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zu_output_path.h"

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

PendingFile::PendingFile(const std::string& finalPath) : final_(finalPath), target_(outputTarget(finalPath)) {
  const size_t slash = target_.rfind('/');
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  temp_ = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." + name + ".partial-" +
          std::to_string(::getpid());
  // The temporary file is made here, so a directory the user may not write to is reported now,
  // under the name the user gave. A leftover of this process's own name is replaced.
  int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST && ::unlink(temp_.c_str()) == 0)
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + final_ + ": " + std::strerror(errno));
  ::close(fd);
  slot_ = registerTemp(temp_);
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
  releaseTemp(slot_);
}

void PendingFile::commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error("cannot write " + final_ + ": " + std::strerror(errno));
  committed_ = true;
  releaseTemp(slot_);
  slot_ = -1;
}

}  // namespace zu::tool
