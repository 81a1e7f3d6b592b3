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

void* operator new(size_t size) {
  if (zu::testcommon::gCountAllocations.load(std::memory_order_relaxed))
    zu::testcommon::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
