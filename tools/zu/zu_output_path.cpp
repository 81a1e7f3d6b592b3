/*
 * Decides which path an output may replace and refuses an output that is also an input.
 * outputTarget walks a chain of symbolic links by hand, one lstat per hop, until it meets a
 * regular file or a name that does not exist yet. refuseOutputOverInputs runs that walk first,
 * then compares the device and inode of the result with those of the regular files gathered from
 * the inputs. Refusals are thrown as std::runtime_error, and nothing on disk is changed here.
 */
#include "zu_output_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zu::tool {
namespace {

constexpr int kMaxLinks = 40;        // as the kernel's own limit on a chain of links
constexpr int kMaxInputDepth = 8;    // bundle members sit one or two folders deep

// Works on the text alone: "a.mp4" gives ".", "/a.mp4" gives "/" and "out/a.mp4" gives "out".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a file that is not a regular file is, for the refusal.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string readLink(const std::string& link, const std::string& shownPath) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) throw std::runtime_error("cannot write " + shownPath + ": " + std::strerror(errno));
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted; otherwise the buffer doubles (256, 512, ...) and
    // the link is read again.
    if (size_t(n) < buf.size()) return buf.substr(0, size_t(n));
    buf.resize(buf.size() * 2);
  }
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

void collectInputFiles(const std::string& path, int depth, std::vector<std::pair<FileId, std::string>>& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    out.push_back({{st.st_dev, st.st_ino}, path});
    return;
  }
  // The input itself has depth 0, so folders down to depth 8 are opened and deeper ones are passed
  // over silently.
  if (!S_ISDIR(st.st_mode) || depth > kMaxInputDepth) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat lst{};
    // Members reached through a link count; folders reached through one are not walked (no loops).
    if (::lstat(child.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      struct stat target{};
      if (::stat(child.c_str(), &target) == 0 && S_ISREG(target.st_mode))
        out.push_back({{target.st_dev, target.st_ino}, child});
      continue;
    }
    collectInputFiles(child, depth + 1, out);
  }
  ::closedir(d);
}

}  // namespace

std::string outputTarget(const std::string& path) {
  if (path.empty() || path.back() == '/') throw std::runtime_error("'" + path + "' is not a file name");
  std::string at = path;
  for (int hop = 0;; ++hop) {
    struct stat st{};
    // lstat looks at the link itself; stat would follow the whole chain and lose the name that a
    // dangling link points to.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
      const std::string dir = directoryOf(at);
      struct stat dst{};
      if (::stat(dir.c_str(), &dst) != 0)
        throw std::runtime_error("cannot write " + path + ": directory " + dir + " does not exist");
      if (!S_ISDIR(dst.st_mode)) throw std::runtime_error("cannot write " + path + ": " + dir + " is not a directory");
      return at;
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) {
      const std::string what = at == path ? "it is " : "its link target " + at + " is ";
      throw std::runtime_error("cannot write " + path + ": " + what + kindOf(st.st_mode) +
                               ", not a regular file — refusing to replace it");
    }
    // hop counts the links already followed: 40 are allowed and the 41st throws, which is also how
    // a loop ends.
    if (hop >= kMaxLinks) throw std::runtime_error("cannot write " + path + ": too many levels of symbolic links");
    const std::string next = readLink(at, path);
    // A relative target counts from the folder of its link, not from the working directory:
    // out/a.mp4 pointing to ../b.mp4 becomes out/../b.mp4.
    at = !next.empty() && next[0] == '/' ? next : directoryOf(at) + "/" + next;
  }
}

void refuseOutputOverInputs(const std::string& path, const std::vector<std::string>& inputs) {
  struct stat out{};
  if (::stat(outputTarget(path).c_str(), &out) != 0) return;  // a new file replaces nothing
  std::vector<std::pair<FileId, std::string>> files;
  for (const std::string& in : inputs) collectInputFiles(in, 0, files);
  // Comparing device and inode also catches a hard link to an input, whose path would look
  // unrelated.
  for (const auto& [id, name] : files)
    if (id.dev == out.st_dev && id.ino == out.st_ino)
      throw std::runtime_error("cannot write " + path + ": it is the input " + name + " — refusing to overwrite it");
}

}  // namespace zu::tool
