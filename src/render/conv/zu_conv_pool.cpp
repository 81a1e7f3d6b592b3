// The convolution backend's worker pool.
#include "render/conv/zu_conv_pool.h"

#include <chrono>

namespace zu::conv {
namespace {

// How long a thread that waits for the pool polls before it sleeps. A layer's jobs follow each
// other within microseconds, and waking a sleeping thread costs tens of microseconds (more on a
// virtual machine, where the idle processor itself must be woken), which short layers felt most;
// the bound keeps the time a waiting thread takes from the host's other threads small.
constexpr std::chrono::microseconds kSpin{50};

// Polls done() for up to kSpin without sleeping; true when it came to hold.
template <class Done>
bool spinFor(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

uint64_t span(uint32_t front, uint32_t back) { return uint64_t(front) << 32 | back; }
uint32_t frontOf(uint64_t s) { return uint32_t(s >> 32); }
uint32_t backOf(uint64_t s) { return uint32_t(s); }

}  // namespace

TaskPool::TaskPool(int threads) : shares_(new Share[size_t(threads > 1 ? threads : 1)]) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool TaskPool::take(int owner, bool fromBack, int& index) {
  std::atomic<uint64_t>& s = shares_[size_t(owner)].span;
  uint64_t now = s.load(std::memory_order_acquire);
  while (frontOf(now) < backOf(now)) {
    const uint32_t front = frontOf(now), back = backOf(now);
    if (s.compare_exchange_weak(now, fromBack ? span(front, back - 1) : span(front + 1, back),
                                std::memory_order_acq_rel)) {
      index = int(fromBack ? back - 1 : front);
      return true;
    }
  }
  return false;
}

void TaskPool::drain(int self) {
  int i = 0;
  while (take(self, false, i)) call_(task_, i, self);
  const int n = threads();
  for (int k = 1; k < n; ++k) {
    const int other = (self + k) % n;
    while (take(other, true, i)) call_(task_, i, self);
  }
}

void TaskPool::workerLoop(int self) {
  uint64_t seen = 0;
  for (;;) {
    if (!spinFor([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
      if (stop_) return;
    }
    seen = generation_.load(std::memory_order_acquire);
    drain(self);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.notify_one();
    }
  }
}

void TaskPool::runTasks(int count, TaskCall call, const void* task) {
  if (count <= 0) return;
  if (workers_.empty() || count == 1) {
    for (int i = 0; i < count; ++i) call(task, i, 0);
    return;
  }
  const int n = threads();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    task_ = task;
    for (int t = 0; t < n; ++t)
      shares_[size_t(t)].span.store(span(uint32_t(int64_t(count) * t / n), uint32_t(int64_t(count) * (t + 1) / n)),
                                     std::memory_order_relaxed);
    busy_.store(int(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  drain(0);
  if (!spinFor([&] { return busy_.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_.load(std::memory_order_acquire) == 0; });
  }
  call_ = nullptr;
  task_ = nullptr;
}

}  // namespace zu::conv
