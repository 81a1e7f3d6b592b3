/*
 * Unpacks a single-file container into a directory and reuses that directory as long as the
 * container stays the same. unwrapOnce takes a process-wide mutex and then a file lock, and
 * compares a marker file with the container's current name, size, mtime and inode. On a mismatch
 * it deletes the marker and the directory, reads the table of contents and copies the members out
 * one at a time. The marker is written last, so a matching marker means that every copy before it
 * succeeded. isImxV2File stands apart: it looks only at the header and takes no lock.
 */
#include "base/zu_log.h"
#include "bundle/zu_imx.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/zu_fs.h"
#include "base/zu_env.h"

namespace zu {
namespace {

constexpr char kMagic[4] = {'I', 'M', 'X', '\0'};
constexpr uint16_t kVersion = 2;
constexpr size_t kCopyBufferBytes = 8388608;          // 8 MiB
// Bounds what isSyntheticManifest reads into memory; a larger "manifest.json" is copied out like
// any other member.
constexpr uint64_t kSyntheticManifestMax = 4194304;   // 4 MiB
constexpr const char* kMarkerSuffix = ".imx_unwrapped";
// First word of the marker text. Changing it makes existing markers mismatch, which forces a
// rebuild of their directories.
constexpr const char* kMarkerTag = "imx-unwrapped.v2";
constexpr const char* kLockSuffix = ".imx_lock";

// Drops the result of fclose, so code that writes must release the handle and check fclose itself.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

// Exclusive advisory lock on the unwrap location, held while U is checked and rebuilt, so that
// another process never deletes U while this one fills it (or the other way round). Released
// (with the descriptor) when the object goes.
class LocationLock {
 public:
  explicit LocationLock(const std::string& path) {
    if (!fs::mkdirs(fs::dirName(path))) throw std::runtime_error("cannot create unwrap root for " + path);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // fd_ stays -1 and the object holds no lock. The caller still goes on to the marker check, so
    // a directory that was unwrapped earlier remains usable on a read-only location.
    if (fd_ < 0 && (errno == EROFS || errno == EACCES)) return;  // nobody can rebuild U there either
    if (fd_ < 0) throw std::runtime_error("cannot open unwrap lock " + path + " (" + std::strerror(errno) + ")");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno. The close has to be explicit: a constructor that
      // throws never runs its destructor.
      const int e = errno;
      ::close(fd_);
      throw std::runtime_error("cannot lock unwrap location " + path + " (" + std::strerror(e) + ")");
    }
  }
  // Closing the descriptor drops the flock. The lock file itself stays, since unlinking it would
  // let two processes hold locks on different inodes under one path.
  ~LocationLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocationLock(const LocationLock&) = delete;
  LocationLock& operator=(const LocationLock&) = delete;

 private:
  int fd_ = -1;
};

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Little-endian: starts at p[7] and shifts down to p[0], so the bytes 00 01 00 00 00 00 00 00 give
// 256.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool readExact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

bool seekTo(FILE* f, uint64_t offset) {
  // A larger offset would turn negative in the signed off_t.
  if (offset > uint64_t(LLONG_MAX)) return false;
  return fseeko(f, off_t(offset), SEEK_SET) == 0;
}

std::string trimBlanks(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// One line that identifies the container's present state. For "a.imx" with 1000 bytes, an mtime of
// 1 s + 500000000 ns and inode 42 it is "imx-unwrapped.v2 a.imx 1000 1500000000 42". A change in
// any of these values leads to a rebuild.
std::string markerText(const std::string& container) {
  struct stat st;
  if (::lstat(container.c_str(), &st) != 0) throw std::runtime_error("cannot stat container " + container);
  const long long mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + (long long)st.st_mtim.tv_nsec;
  return std::string(kMarkerTag) + " " + fs::baseName(container) + " " + std::to_string((long long)st.st_size) +
         " " + std::to_string(mtimeNs) + " " + std::to_string((unsigned long long)st.st_ino);
}

// A missing directory or an unreadable marker counts as a mismatch, not an error, so the caller
// rebuilds. The files inside dir are not examined.
bool markerMatches(const std::string& dir, const std::string& marker, const std::string& expected) {
  if (!fs::isDirectory(dir)) return false;
  try {
    return trimBlanks(fs::readWholeFile(marker)) == expected;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Absolute form of an existing path (or of a missing last component under an existing directory).
std::string realPathOf(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> r(::realpath(path.c_str(), nullptr), std::free);
  if (r) return r.get();
  std::unique_ptr<char, void (*)(void*)> d(::realpath(fs::dirName(path).c_str(), nullptr), std::free);
  if (!d) return path;
  std::string base = d.get();
  return (base == "/" ? base : base + "/") + fs::baseName(path);
}

// True when removing dir would remove the container too (dir is it, or holds it).
bool dirHoldsContainer(const std::string& dir, const std::string& container) {
  if (!fs::exists(dir)) return false;
  const std::string d = realPathOf(dir);
  // Only the parent is resolved and the last component is kept as it stands, because deleting a
  // directory removes the entry found there, even when that entry is a symbolic link.
  std::string c = realPathOf(fs::dirName(container));
  c = (c == "/" ? c : c + "/") + fs::baseName(container);
  // The added slash makes the prefix end at a component: "/a/b" holds "/a/b/c.imx" but not
  // "/a/bc.imx".
  return c == d || c.compare(0, d.size() + 1, d + "/") == 0;
}

// The name as it can be shown in a message: a zero byte would cut the text short, so it is
// written as the two characters "\0".
std::string printableName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// Refuses ".." anywhere in the name, so "a..b" is turned down too. Inner slashes are allowed and
// become subdirectories.
bool unsafeMemberName(const std::string& name) {
  return name.empty() || name[0] == '/' || name[0] == '\\' || name.find("..") != std::string::npos ||
         name.find('\0') != std::string::npos;
}

struct Entry {
  std::string name;
  // Counted from the start of the container, not from the end of the table.
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The header is 4 magic bytes, a 16-bit version and a 16-bit count. Each entry is a 16-bit name
// length, the name, a 64-bit offset and a 64-bit size, so a 5-byte name makes an entry of 2 + 5 +
// 16 = 23 bytes. Offsets and sizes are not compared with the file length here; copyMember throws
// when a payload ends early.
std::vector<Entry> readTableOfContents(FILE* f, const std::string& container) {
  unsigned char head[8];
  if (!readExact(f, head, 8) || std::memcmp(head, kMagic, 4) != 0)
    throw std::runtime_error(container + ": not an IMX\\0 container");
  const uint16_t version = le16(head + 4);
  if (version != kVersion)
    throw std::runtime_error(container + ": unsupported IMX container version " + std::to_string(version));
  const uint16_t count = le16(head + 6);
  std::vector<Entry> entries;
  entries.reserve(count);
  for (uint16_t k = 0; k < count; ++k) {
    unsigned char len[2];
    if (!readExact(f, len, 2))
      throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(k));
    Entry e;
    // The length prefix allows zero bytes inside a name, which is why unsafeMemberName looks for
    // them.
    e.name.resize(le16(len));
    if (!readExact(f, e.name.data(), e.name.size()))
      throw std::runtime_error(container + ": truncated member name at " + std::to_string(k));
    unsigned char where[16];
    if (!readExact(f, where, 16))
      throw std::runtime_error(container + ": truncated TOC offsets at member " + e.name);
    e.offset = le64(where);
    e.size = le64(where + 8);
    entries.push_back(std::move(e));
  }
  return entries;
}

// A "manifest.json" that the container tool synthesised is not part of the bundle.
bool isSyntheticManifest(FILE* f, const Entry& e) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticManifestMax) return false;
  std::string text(size_t(e.size), '\0');
  // A failed read answers false, so the member goes on to copyMember, which reports the error.
  if (!seekTo(f, e.offset) || !readExact(f, text.data(), text.size())) return false;
  return text.find("_imx_synthetic_manifest") != std::string::npos;
}

// Creates or truncates path for writing, never through a symbolic link; null when it does not
// open.
File createForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nullptr;
  File out(::fdopen(fd, "wb"));
  // When fdopen fails it has not taken over the descriptor, so it must be closed here.
  if (!out) ::close(fd);
  return out;
}

// Fills target + ".part" and renames it, so target never appears half-written. A failure may leave
// the ".part" file behind; the next rebuild removes it with the whole directory.
void copyMember(FILE* f, const Entry& e, const std::string& container, const std::string& target,
                std::vector<char>& buffer) {
  if (!seekTo(f, e.offset)) throw std::runtime_error(container + ": cannot seek to member " + e.name);
  const std::string part = target + ".part";
  File out = createForWriting(part);
  if (!out) throw std::runtime_error("cannot write " + part);
  uint64_t left = e.size;
  while (left > 0) {
    // With an 8 MiB buffer, a 20 MiB member is read as 8, 8 and 4 MiB. A short read is fine, as
    // left drops by what actually arrived.
    const size_t want = size_t(std::min<uint64_t>(left, buffer.size()));
    const size_t got = std::fread(buffer.data(), 1, want, f);
    if (got == 0) throw std::runtime_error(container + ": truncated payload for member " + e.name);
    if (std::fwrite(buffer.data(), 1, got, out.get()) != got)
      throw std::runtime_error("short write materialising " + target);
    left -= got;
  }
  if (std::fflush(out.get()) != 0) throw std::runtime_error("flush failed materialising " + target);
  // release comes first because fclose ends the stream even when it fails; the deleter must not
  // close it again.
  if (std::fclose(out.release()) != 0) throw std::runtime_error("flush failed materialising " + target);
  if (std::rename(part.c_str(), target.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + target);
  }
}

// Written in place without a rename: a marker cut short does not equal the expected text and so
// only causes a rebuild.
void writeMarker(const std::string& marker, const std::string& text) {
  File out = createForWriting(marker);
  if (!out) throw std::runtime_error("cannot write unwrap marker " + marker);
  if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0 ||
      std::fclose(out.release()) != 0)
    throw std::runtime_error("short write on unwrap marker " + marker);
}

}  // namespace

bool isImxV2File(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  // Checked before opening, since opening a FIFO for reading could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fs::Fd fd = fs::openRead(path);
  if (!fd.valid()) return false;
  unsigned char head[8];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t r = ::read(fd.get(), head + got, sizeof head - got);
    if (r < 0 && errno == EINTR) continue;
    // A file shorter than 8 bytes ends here with r == 0.
    if (r <= 0) return false;
    got += size_t(r);
  }
  return std::memcmp(head, kMagic, 4) == 0 && le16(head + 4) == kVersion;
}

namespace imx {

// Without the environment root, "/data/a.imx", "/data/a" and "/data/a.zubundle.imx" all map to
// "/data/a.zubundle". The marker and the lock lie beside the directory, so deleting it leaves them
// alone.
UnwrapLocation unwrapLocation(const std::string& container) {
  std::string name = fs::baseName(container);
  if (endsWith(name, ".imx")) name.resize(name.size() - 4);
  if (!endsWith(name, ".zubundle")) name += ".zubundle";
  const char* rootEnv = env::nonEmpty("ZU_IMX_UNWRAP_ROOT");
  const std::string root = fs::rstripSlash(rootEnv ? std::string(rootEnv) : fs::dirName(container));
  UnwrapLocation loc;
  loc.dir = (root == "/" ? root : root + "/") + name;
  loc.marker = loc.dir + kMarkerSuffix;
  loc.lock = loc.dir + kLockSuffix;
  return loc;
}

std::string unwrapOnce(const std::string& container) {
  std::lock_guard<std::mutex> lock(unwrapMutex());
  const UnwrapLocation loc = unwrapLocation(container);
  // Taken before the copy: if the container changes meanwhile, the marker keeps the old values and
  // the next call rebuilds.
  const std::string expected = markerText(container);
  const LocationLock otherProcesses(loc.lock);
  // Checked under the lock, so a process that had to wait finds the finished directory and returns
  // at once.
  if (markerMatches(loc.dir, loc.marker, expected)) return loc.dir;

  // Happens, for example, when the container itself is named "x.zubundle" and no other root is
  // set: dir is then the container's own path.
  if (dirHoldsContainer(loc.dir, container))
    throw std::runtime_error(container + ": its unwrap directory " + loc.dir +
                             " is (or holds) the container itself — rename the container to end in .imx; "
                             "REFUSING to delete it");
  ::unlink(loc.marker.c_str());
  // The marker is already unlinked at this point, so an interruption during the delete cannot
  // leave it vouching for a partial directory.
  if (!fs::rmTree(loc.dir) || !fs::mkdirs(loc.dir)) throw std::runtime_error("cannot create unwrap dir " + loc.dir);

  File f(std::fopen(container.c_str(), "rbe"));
  if (!f) throw std::runtime_error("cannot open container " + container);
  const std::vector<Entry> entries = readTableOfContents(f.get(), container);

  // The copy buffer is as large as the largest member, up to its cap: a container of small
  // members does not pay for clearing megabytes.
  uint64_t largest = 1;
  // largest starts at 1, so the buffer is not empty even when the members all have size 0.
  for (const Entry& e : entries) largest = std::max(largest, e.size);
  std::vector<char> buffer(size_t(std::min<uint64_t>(largest, kCopyBufferBytes)));
  // If two entries share a name, the later one replaces the earlier through the rename.
  for (const Entry& e : entries) {
    // Members are written one by one: a refusal leaves U without its marker, rebuilt next time.
    if (unsafeMemberName(e.name))
      throw std::runtime_error(container + ": refusing unsafe member name '" + printableName(e.name) + "'");
    if (isSyntheticManifest(f.get(), e)) continue;
    const std::string target = loc.dir + "/" + e.name;
    const std::string parent = fs::dirName(target);
    if (!fs::mkdirs(parent)) throw std::runtime_error("cannot create " + parent);
    copyMember(f.get(), e, container, target, buffer);
  }
  f.reset();

  writeMarker(loc.marker, expected);
  zu::log::info("[zu] unwrapped %s -> %s\n", container.c_str(), loc.dir.c_str());
  return loc.dir;
}

}  // namespace imx
}  // namespace zu
