/*
 * Maps a regular file into memory once its size matches what the caller expects, and unmaps it
 * when the owner goes away. Moving hands over address and length together and empties the source,
 * so one object at a time unmaps a region.
 */
#include "base/zu_mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/zu_fs.h"

namespace zu {

MappedFile MappedFile::mapExact(const std::string& path, size_t expectedBytes) {
  fs::Fd fd = fs::openRead(path);
  if (!fd.valid()) throw std::runtime_error("cannot open " + path);
  struct stat st;
  // A directory or device is also reported as a size mismatch.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != uint64_t(expectedBytes))
    throw std::runtime_error("size mismatch " + path);
  // mmap rejects a zero length, so an empty file fails here with the same message.
  if (expectedBytes == 0) throw std::runtime_error("mmap failed " + path);
  void* addr = ::mmap(nullptr, expectedBytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (addr == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  return MappedFile(addr, expectedBytes);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : addr_(other.addr_), size_(other.size_) {
  other.addr_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    addr_ = other.addr_;
    size_ = other.size_;
    other.addr_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (addr_) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

}  // namespace zu
