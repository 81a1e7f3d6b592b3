#include "zu_pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zu::tool {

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
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
}

void PendingFile::commit() {
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    throw std::runtime_error("cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(errno));
  committed_ = true;
}

}  // namespace zu::tool
