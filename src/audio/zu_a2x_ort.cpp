/*
 * Configures, opens and times ONNX Runtime sessions and, when CUDA is requested, hands jobs to one
 * long-lived thread. Opening a session goes through that thread by itself; timedRun does not
 * switch threads, so a caller that wants a run there wraps it in a job. A job travels through a
 * single shared slot: the caller stores a pointer, wakes the thread and blocks until it reports
 * completion or an exception. The run counters are process-wide atomics fed by a scope timer
 * around each timed run.
 */
#include "base/zu_log.h"
#include "audio/zu_a2x_ort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <time.h>

#include "base/zu_env.h"
#include "base/zu_pool.h"

namespace zu {
namespace {

// An unset variable, text without a leading number, zero and negative values all give 3072.
size_t cudaMemMiB() {
  const char* v = std::getenv("ZU_A2X_CUDA_MEM_MIB");
  const long long mib = v ? std::atoll(v) : 0;
  return mib > 0 ? static_cast<size_t>(mib) : 3072;
}

// Releases CUDA provider options on every path.
struct CudaOptionsHolder {
  OrtCUDAProviderOptionsV2* p = nullptr;
  ~CudaOptionsHolder() {
    if (p) Ort::GetApi().ReleaseCUDAProviderOptions(p);
  }
};

// Takes ownership of a non-null status. The message is copied first because its text belongs to
// the status and goes away with it.
void throwOnStatus(OrtStatus* status) {
  if (!status) return;
  std::string msg = Ort::GetApi().GetErrorMessage(status);
  Ort::GetApi().ReleaseStatus(status);
  throw std::runtime_error(msg);
}

// One job slot served by a detached thread; callers queue one at a time.
// The process-wide owner thread. It is joined when the process exits (the object is a static
// whose destructor stops it), so it never outlives the runtime it calls into.
struct OwnerThread {
  // Held for a caller's whole exchange, so the one job, done and error slot belongs to a single
  // caller, while m guards the individual fields and is released during waits.
  std::mutex callerLock;  // one caller at a time
  std::mutex m;
  std::condition_variable cv;
  // Points at the caller's own function object, which stays alive because the caller blocks until
  // done is set.
  const std::function<void()>* job = nullptr;
  bool done = false;
  bool stop = false;
  std::exception_ptr error;
  std::thread thread;

  // The flag is set under the mutex so the loop cannot miss it between testing its condition and
  // going to sleep. A job already in the slot is still run before the thread ends.
  ~OwnerThread() {
    {
      std::lock_guard<std::mutex> lk(m);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// Lets a job that itself asks for the owner thread run directly; queued, it would wait for the
// thread it is occupying.
thread_local bool tIsOwnerThread = false;

OwnerThread& owner() {
  static OwnerThread o;
  return o;
}

void ownerLoop(OwnerThread* o) {
  tIsOwnerThread = true;
  std::unique_lock<std::mutex> lk(o->m);
  for (;;) {
    o->cv.wait(lk, [&] { return o->job != nullptr || o->stop; });
    if (o->job == nullptr) return;  // stopping, and no job left
    const std::function<void()>* job = o->job;
    // The job runs without the mutex; its exception is caught because one leaving a thread's
    // function would terminate the process.
    lk.unlock();
    std::exception_ptr err;
    try {
      (*job)();
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    // The slot is emptied before completion is announced. Left set, it would satisfy the next wait
    // and run a function whose caller may have returned.
    o->job = nullptr;
    o->error = err;
    o->done = true;
    o->cv.notify_all();
  }
}

}  // namespace

namespace {
// Totals over all threads, so overlapping runs can add up to more than the elapsed time. Relaxed
// order is enough because no other data is published through them.
std::atomic<int64_t> gRunNanos{0};
std::atomic<int64_t> gRunCpuNanos{0};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int64_t a2xRunNanos() { return gRunNanos.load(std::memory_order_relaxed); }
int64_t a2xRunCallerCpuNanos() { return gRunCpuNanos.load(std::memory_order_relaxed); }

// The clock belongs to the calling thread, so two readings can be subtracted only when both come
// from the same thread.
int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
// Adds the wall and calling-thread CPU time of its scope to the Run counters.
struct RunTimer {
  // The destructor adds the elapsed time, so a run that throws is counted too.
  const int64_t wall0 = nowNanos(), cpu0 = threadCpuNanos();
  ~RunTimer() {
    gRunNanos.fetch_add(nowNanos() - wall0, std::memory_order_relaxed);
    gRunCpuNanos.fetch_add(threadCpuNanos() - cpu0, std::memory_order_relaxed);
  }
};
}  // namespace

std::vector<Ort::Value> timedRun(Ort::Session& s, const char* const* inNames, const Ort::Value* in, size_t nIn,
                                 const char* const* outNames, size_t nOut) {
  RunTimer timer;
  return s.Run(Ort::RunOptions{nullptr}, inNames, in, nIn, outNames, nOut);
}

// Here the caller supplies the output values, so results can land in buffers it has bound; the
// other overload returns values the runtime creates.
void timedRun(Ort::Session& s, const char* const* inNames, const Ort::Value* in, size_t nIn,
              const char* const* outNames, Ort::Value* out, size_t nOut) {
  RunTimer timer;
  s.Run(Ort::RunOptions{nullptr}, inNames, in, nIn, outNames, out, nOut);
}

std::vector<int64_t> fixedOutputShape(Ort::Session& s, size_t i, ONNXTensorElementDataType type) {
  Ort::TypeInfo info = s.GetOutputTypeInfo(i);
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
  Ort::ConstTensorTypeAndShapeInfo tensor = info.GetTensorTypeAndShapeInfo();
  if (tensor.GetElementType() != type) return {};
  std::vector<int64_t> shape = tensor.GetShape();
  // The runtime reports a dynamic dimension as -1, so {1, -1, 768} gives an empty result. A scalar
  // output has no dimensions and gives an empty result as well.
  for (int64_t d : shape)
    if (d <= 0) return {};
  return shape;
}

bool a2xCudaRequested() {
  return env::equals("ZU_A2X_CUDA", "1");
}

const Ort::MemoryInfo& cpuMemory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

void zu_a2x_maybe_cuda(Ort::SessionOptions& options, const char* tag) {
  if (!a2xCudaRequested() || std::strcmp(tag, "w2v") != 0) return;
  const size_t mib = cudaMemMiB();
  try {
    CudaOptionsHolder cuda;
    throwOnStatus(Ort::GetApi().CreateCUDAProviderOptions(&cuda.p));
    // The provider takes the limit as decimal bytes: 3072 MiB becomes "3221225472". The string is
    // a named local because values holds a pointer into it until the update call.
    const std::string limit = std::to_string(static_cast<unsigned long long>(mib) * 1024ull * 1024ull);
    const char* keys[] = {"device_id",   "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                          "use_tf32",    "use_ep_level_unified_stream"};
    const char* values[] = {"0", "kSameAsRequested", limit.c_str(), "0", "0", "1"};
    // The count must match both arrays, whose entries pair up by position.
    throwOnStatus(Ort::GetApi().UpdateCUDAProviderOptions(cuda.p, keys, values, 6));
    options.AppendExecutionProvider_CUDA_V2(*cuda.p);
    zu::log::info("[zu_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", tag, mib);
  } catch (const std::exception& e) {
    zu::log::warn("[zu_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", tag, e.what());
  }
}

Ort::SessionOptions zu_a2x_session_options(int threads, const char* tag) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads >= 1 ? threads : zu::pool::threads());
  o.SetInterOpNumThreads(1);
  // Idle workers sleep instead of busy-waiting, which leaves the cores to other threads between
  // runs.
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  zu_a2x_maybe_cuda(o, tag);
  return o;
}

std::unique_ptr<Ort::Session> zu_a2x_open_session(Ort::Env& env, const std::string& path,
                                                  Ort::SessionOptions& options) {
  std::unique_ptr<Ort::Session> s;
  zu_a2x_on_owner_thread([&] {
    try {
      s = std::make_unique<Ort::Session>(env, path.c_str(), options);
    } catch (const Ort::Exception& e) {
      const std::string msg = e.what();
      // Both words must appear in the message for the retry; any other error is rethrown from
      // here, and a failure of the second attempt propagates too.
      if (msg.find("Gelu") == std::string::npos || msg.find("float16") == std::string::npos) throw;
      zu::log::info(
                   "[zu_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has "
                   "no CPU kernel for; reopening at ORT_ENABLE_BASIC\n",
                   path.c_str());
      // This changes the caller's options object, so later sessions opened with it also start at
      // the basic level.
      options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_BASIC);
      s = std::make_unique<Ort::Session>(env, path.c_str(), options);
    }
  });
  return s;
}

void zu_a2x_on_owner_thread(const std::function<void()>& job) {
  if (!a2xCudaRequested() || tIsOwnerThread) {
    job();
    return;
  }
  OwnerThread& o = owner();
  std::lock_guard<std::mutex> one(o.callerLock);
  std::unique_lock<std::mutex> lk(o.m);
  // The thread starts with the first job. It blocks on the mutex held here until the wait below
  // releases it, by which time the slot is filled.
  if (!o.thread.joinable()) o.thread = std::thread(ownerLoop, &o);
  o.done = false;
  o.error = nullptr;
  o.job = &job;
  o.cv.notify_all();
  // Both directions share one condition variable, so the predicate is what tells completion from
  // other wake-ups.
  o.cv.wait(lk, [&] { return o.done; });
  std::exception_ptr err = o.error;
  o.error = nullptr;
  lk.unlock();
  if (err) std::rethrow_exception(err);
}

}  // namespace zu
