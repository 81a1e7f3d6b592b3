// Read-only private memory map of a whole file, released on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zu {

class MappedFile {
 public:
  MappedFile() = default;
  // Maps path whole, read-only and private. Its size must be exactly expectedBytes
  // ("size mismatch " + path); "cannot open " / "mmap failed " + path otherwise.
  // The descriptor is closed as soon as the mapping exists.
  static MappedFile mapExact(const std::string& path, size_t expectedBytes);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t size() const { return size_; }
  bool empty() const { return addr_ == nullptr; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void release() noexcept;

  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zu
