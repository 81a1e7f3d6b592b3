// Fork-join worker pool: one pool per calling thread, sized by the engine's thread budget.
#pragma once

#include <cstddef>
#include <functional>

namespace zu::pool {

// Thread budget of the process: ZU_CORE_THREADS, else ZU_PASTE_THREADS, else 4; capped by the
// hardware concurrency. Computed once.
int threads();

// The largest thread count a creation function accepts (ZU_MAX_THREADS of the C interface).
// Thread counts reach ONNX Runtime's intra-operator pools, which start every thread asked for.
constexpr int kMaxThreads = 256;

// Throws std::runtime_error naming `field` and the bound when threads > kMaxThreads.
void requireThreadBound(int threads, const char* field);

// Always true: the pool needs nothing beyond standard threads.
bool available();

// Caps the threads the calling thread's parallel loops use, the caller included, at n; n < 1
// lifts the cap. The cap never raises a thread above threads(). Set it before the thread's first
// parallel loop: a pool already made keeps its workers and leaves the surplus idle.
void capThisThread(int n);
// Threads the calling thread's parallel loops use: threads(), or its cap when lower.
int threadsHere();

// Number of chunks a job of n items with minimum chunk size grain is cut into on the calling
// thread (at most threadsHere()).
int parts(size_t n, size_t grain);

// Runs body over [0, n) in contiguous half-open chunks (the caller runs chunk 0) and returns
// when every chunk is done. A nested call from inside a body on the same thread runs serially.
// Bodies must not throw.
void parallelRange(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& body);

// Chunk k of a job of n items cut into p parts: [k*c, min((k+1)*c, n)) with c = ceil(n / p),
// empty (begin == end) when it starts at or past n.
struct Chunk {
  size_t begin;
  size_t end;
};
Chunk chunkOf(size_t n, int p, int k);

// Parses a thread-count setting: a base-10 integer taken as its low 32 bits, signed; 1 when
// the text is zero, negative or not a number.
int parseThreadCount(const char* text);

}  // namespace zu::pool
