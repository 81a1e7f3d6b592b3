#include "render/zu_director_arena.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>
#include <string>
#include <vector>

#include "render/graph/zu_onnx_wire.h"

namespace zu {
namespace {

Ort::MemoryInfo cpuArenaInfo() { return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault); }

// One Identity node, x [1] -> y [1]: the cheapest run that ends with the arena's shrinkage.
std::vector<uint8_t> identityModel() {
  const int64_t one = 1;
  std::vector<uint8_t> graph;
  hcNode(graph, "Identity", {"x"}, "y", "release", {});
  gsPutStr(graph, 2, "zu_arena_release");
  gsPutTensorValueInfo(graph, 11, "x", &one, 1);
  gsPutTensorValueInfo(graph, 12, "y", &one, 1);
  std::vector<uint8_t> model;
  gsPutVarintField(model, 1, 8);  // ir_version
  gsPutOpsetImport(model, "", 17);
  gsPutBytes(model, 7, graph.data(), graph.size());
  return model;
}

int64_t statOf(const Ort::KeyValuePairs& kv, const char* key) {
  const char* v = kv.GetValue(key);
  return v ? std::stoll(v) : -1;
}

}  // namespace

struct DirectorArena::Releaser {
  Ort::Session session;
  Ort::IoBinding binding;
  Ort::RunOptions runOptions;
  float x = 0.0f, y = 0.0f;
  Ort::Value in{nullptr}, out{nullptr};

  static Ort::SessionOptions options() {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(1);
    o.SetInterOpNumThreads(1);
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    DirectorArena::useIn(o);
    return o;
  }

  explicit Releaser(Ort::Env& env, const std::vector<uint8_t>& model)
      : session(env, model.data(), model.size(), options()), binding(session) {
    const Ort::MemoryInfo mem = cpuArenaInfo();
    const int64_t one = 1;
    in = Ort::Value::CreateTensor<float>(mem, &x, 1, &one, 1);
    out = Ort::Value::CreateTensor<float>(mem, &y, 1, &one, 1);
    binding.BindInput("x", in);
    binding.BindOutput("y", out);
    DirectorArena::releaseAfterRun(runOptions);
  }
};

DirectorArena::DirectorArena(Ort::Env& env) {
  {
    // The environment is one per process while any handle to it lives; every renderer shares
    // the arena registered in it.
    static std::mutex registration;
    std::lock_guard<std::mutex> lock(registration);
    const Ort::MemoryInfo mem = cpuArenaInfo();
    // The environment always offers a plain CPU allocator; an arena in its place is ours.
    OrtAllocator* existing = nullptr;
    Ort::ThrowOnError(Ort::GetApi().GetSharedAllocator(env, mem, &existing));
    const bool arenaRegistered =
        existing && Ort::ConstMemoryInfo(existing->Info(existing)).GetAllocatorType() == OrtArenaAllocator;
    if (!arenaRegistered) {
      // Extends by exactly the size asked for: the director asks for the same blocks every run,
      // so the arena holds its working set and no power-of-two slack.
      const Ort::ArenaCfg cfg(0, /*kSameAsRequested*/ 1, -1, -1);
      env.CreateAndRegisterAllocator(mem, cfg);
    }
  }
  releaser_ = std::make_unique<Releaser>(env, identityModel());
}

DirectorArena::~DirectorArena() = default;

void DirectorArena::useIn(Ort::SessionOptions& options) { options.AddConfigEntry("session.use_env_allocators", "1"); }

void DirectorArena::releaseAfterRun(Ort::RunOptions& options) {
  options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
}

void DirectorArena::release() {
  releaser_->session.Run(releaser_->runOptions, releaser_->binding);
#if defined(__GLIBC__)
  // The arena's regions come from malloc. Those below the C library's mmap threshold (which rises
  // to 32 MiB as large blocks are freed) go back to its heaps, not to the system; trimming returns
  // their pages.
  malloc_trim(0);
#endif
}

ArenaUse DirectorArena::useOf(const Ort::Session& session) {
  const Ort::MemoryInfo mem = cpuArenaInfo();
  Ort::Allocator allocator(session, mem);
  const Ort::KeyValuePairs kv = allocator.GetStats();
  ArenaUse use;
  use.allocations = statOf(kv, "NumAllocs");
  use.heldBytes = statOf(kv, "TotalAllocated");
  use.inUseBytes = statOf(kv, "InUse");
  use.peakInUseBytes = statOf(kv, "MaxInUse");
  return use;
}

}  // namespace zu
