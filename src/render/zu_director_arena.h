// The CPU memory arena director sessions allocate from. It is registered once in the runtime's
// environment (sessions opt in with useIn), grows by exactly what is asked of it, and hands its
// free regions back to the system on release() without running the director: a one-node session
// on the same arena carries the runtime's arena shrinkage.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>

namespace zu {

// What a session's CPU allocator has done and holds (-1 where the runtime does not say).
struct ArenaUse {
  int64_t allocations = -1;  // allocations made since the arena was created
  int64_t heldBytes = -1;    // bytes the arena holds from the system
  int64_t inUseBytes = -1;   // bytes handed out and not yet freed
  int64_t peakInUseBytes = -1;
};

class DirectorArena {
 public:
  // Registers the shared arena in env unless the environment holds one already.
  explicit DirectorArena(Ort::Env& env);
  ~DirectorArena();
  DirectorArena(const DirectorArena&) = delete;
  DirectorArena& operator=(const DirectorArena&) = delete;

  // Makes a session built with these options allocate from the shared arena.
  static void useIn(Ort::SessionOptions& options);
  // Run options whose run ends by handing the arena's free regions back.
  static void releaseAfterRun(Ort::RunOptions& options);

  // Hands every region with nothing in use back to the system, now, and the C library's free heap
  // pages with them.
  void release();

  // The use of the CPU allocator of `session` (the shared arena for a session built with useIn).
  static ArenaUse useOf(const Ort::Session& session);

 private:
  struct Releaser;
  std::unique_ptr<Releaser> releaser_;
};

}  // namespace zu
