// Counts heap allocations made by any thread while a piece of code runs, to show that a warm
// path allocates nothing. This header replaces the global operator new and delete: include it
// from exactly one source file of a test binary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zu::testcommon {

inline std::atomic<bool> gCountAllocations{false};
inline std::atomic<long> gAllocations{0};

// Heap allocations made by any thread while fn runs.
template <class Fn>
long allocationsDuring(Fn&& fn) {
  gAllocations = 0;
  gCountAllocations = true;
  fn();
  gCountAllocations = false;
  return gAllocations.load();
}

}  // namespace zu::testcommon

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every form of the global operators is replaced, plain, nothrow and over-aligned, so that memory
// from any of them returns to the same allocator (a sanitizer's own operators never see a block
// that one of these made).
namespace zu::testcommon {
inline void* countedAllocation(size_t size, size_t alignment) noexcept {
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}
inline void* countedOrThrow(size_t size, size_t alignment) {
  if (void* p = countedAllocation(size, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace zu::testcommon

void* operator new(size_t size) { return zu::testcommon::countedOrThrow(size, 0); }
void* operator new[](size_t size) { return zu::testcommon::countedOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return zu::testcommon::countedAllocation(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return zu::testcommon::countedAllocation(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return zu::testcommon::countedOrThrow(size, size_t(a)); }
void* operator new[](size_t size, std::align_val_t a) { return zu::testcommon::countedOrThrow(size, size_t(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return zu::testcommon::countedAllocation(size, size_t(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return zu::testcommon::countedAllocation(size, size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
