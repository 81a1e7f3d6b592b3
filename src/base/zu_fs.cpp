/*
 * Wraps POSIX calls for opening, reading, creating and removing paths. Failures come back as
 * return values, except in readWholeFile, which turns them into exceptions. Whole-file reads share
 * one template whose Fd closes the descriptor on every return, and mkdirs climbs through dirName
 * until it meets an existing directory.
 */
#include "base/zu_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace zu::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far; the self check above keeps a self-move from closing the
    // one being kept.
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Fd::close() noexcept {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  // The number is forgotten even when close fails, so the destructor cannot close it again after
  // the system has reused it.
  fd_ = -1;
  return rc == 0;
}

Fd openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

std::string rstripSlash(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string baseName(const std::string& path) {
  std::string s = rstripSlash(path);
  if (s == "/") return s;
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  std::string s = rstripSlash(path);
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool mkdirs(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return true;
  std::string p = rstripSlash(path);
  if (isDirectory(p)) return true;
  std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  // Another process may create the path between the check and mkdir. A plain file of that name
  // also gives EEXIST, hence the second check.
  return errno == EEXIST && isDirectory(p);
}

bool rmTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  // The scope below closes the directory stream before rmdir runs.
  bool ok = true;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
    if (!d) return false;
    while (struct dirent* e = ::readdir(d.get())) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // The recursive call stands before ok, so one failed entry does not stop the removal of the
      // rest.
      ok = rmTree(path + "/" + n) && ok;
    }
  }
  return (::rmdir(path.c_str()) == 0 || errno == ENOENT) && ok;
}

namespace {

template <class Buffer>
ReadOutcome readInto(const std::string& path, Buffer& out) {
  out.clear();
  Fd fd = openRead(path);
  if (!fd.valid()) return ReadOutcome::kCannotOpen;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return ReadOutcome::kCannotOpen;
  out.resize(size_t(st.st_size));
  size_t got = 0;
  // A read may return fewer bytes than asked for, so each one continues at got. An empty file
  // skips the loop and counts as read.
  while (got < out.size()) {
    ssize_t r = ::read(fd.get(), &out[got], out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early; out keeps its full size, with zeros after the bytes that
    // arrived.
    if (r <= 0) return ReadOutcome::kShortRead;
    got += size_t(r);
  }
  return ReadOutcome::kRead;
}

}  // namespace

ReadOutcome readWholeFileInto(const std::string& path, std::string& out) { return readInto(path, out); }

ReadOutcome readWholeFileInto(const std::string& path, std::vector<uint8_t>& out) { return readInto(path, out); }

std::string readWholeFile(const std::string& path) {
  std::string text;
  switch (readWholeFileInto(path, text)) {
    case ReadOutcome::kCannotOpen:
      throw std::runtime_error("cannot open " + path);
    case ReadOutcome::kShortRead:
      throw std::runtime_error("short read " + path);
    case ReadOutcome::kRead:
      break;
  }
  return text;
}

}  // namespace zu::fs
