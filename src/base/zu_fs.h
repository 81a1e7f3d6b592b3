// Small POSIX file-system helpers shared by bundle loading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zu::fs {

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() noexcept;
  // Closes now and reports whether close succeeded (data reached the kernel without error).
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// Opens path read-only (close-on-exec); an invalid Fd when it does not open.
Fd openRead(const std::string& path);

// Last path component, trailing slashes ignored ("" for "").
std::string baseName(const std::string& path);
// Directory part: "." without a slash, "/" when the only slash is the first byte.
std::string dirName(const std::string& path);
// Removes trailing '/' while more than one byte remains.
std::string rstripSlash(const std::string& path);

bool isDirectory(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds

// Creates path and its missing parents with mode 0755; true when the directory exists afterwards
// (also when someone else created it first). "", "." and "/" count as existing.
bool mkdirs(const std::string& path);
// Removes a file, or a directory with everything under it, never following symbolic links.
// A missing path is no error; returns false when something could not be removed.
bool rmTree(const std::string& path);

enum class ReadOutcome { kRead, kCannotOpen, kShortRead };

// Reads a whole file into out, replacing its contents. A directory counts as not opening; a file
// that ends before its size was read is a short read.
ReadOutcome readWholeFileInto(const std::string& path, std::string& out);
ReadOutcome readWholeFileInto(const std::string& path, std::vector<uint8_t>& out);

// Reads a whole file: "cannot open " + path, "short read " + path.
std::string readWholeFile(const std::string& path);

}  // namespace zu::fs
