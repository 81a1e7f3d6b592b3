// Fork-join worker pool. Each thread that calls parallelRange owns a lazily created pool of
// threads()-1 workers that sleep between jobs and are stopped and joined when that thread exits.
#include "base/zu_number.h"
#include "base/zu_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/zu_env.h"

namespace zu::pool {
namespace {

int readBudget() {
  int n = 4;
  const char* core = env::nonEmpty("ZU_CORE_THREADS");
  const char* paste = env::nonEmpty("ZU_PASTE_THREADS");
  // A core setting wins even when its text is not a number; it then means 1 and the paste setting
  // is not consulted.
  if (core) {
    n = parseThreadCount(core);
  } else if (paste) {
    n = parseThreadCount(paste);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  // A setting of 16 on a machine with 8 hardware threads gives 8. A reported concurrency of 0
  // means unknown and leaves n alone.
  if (hw > 0) n = static_cast<int>(std::min<unsigned>(static_cast<unsigned>(n), hw));
  return n;
}

using Body = std::function<void(size_t, size_t)>;

class Pool {
 public:
  explicit Pool(int threadCount) : threadCount_(threadCount) {
    const int workers = std::max(threadCount - 1, 0);
    workers_.reserve(static_cast<size_t>(workers));
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process. Workers already started are therefore joined before the exception
    // continues.
    try {
      for (int k = 1; k <= workers; ++k) workers_.emplace_back([this, k] { workerLoop(k); });
    } catch (...) {
      stopAndJoin();
      throw;
    }
  }

  ~Pool() { stopAndJoin(); }

  int threadCount() const { return threadCount_; }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Publishes the job, runs chunk 0 on the calling thread and waits for every worker.
  void run(size_t n, int p, const Body& body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      jobSize_ = n;
      parts_ = p;
      // Counts all workers, also those without a chunk, because each reports once per generation.
      // No worker can then still be reading this job when the next one is published.
      remaining_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    workSignal_.notify_all();

    // The workers hold a reference to body until they report: wait for them even when the
    // caller's own chunk throws, then let the exception continue.
    std::exception_ptr failure;
    try {
      const Chunk first = chunkOf(n, p, 0);
      if (first.begin < first.end) body(first.begin, first.end);
    } catch (...) {
      failure = std::current_exception();
    }

    {
      std::unique_lock<std::mutex> lock(mutex_);
      doneSignal_.wait(lock, [this] { return remaining_ == 0; });
      body_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void workerLoop(int k) {
    // Matches the initial generation_, so a new worker sleeps until the first job, yet one that
    // starts late still sees that job as unserved.
    uint64_t served = 0;
    for (;;) {
      const Body* body;
      size_t n;
      int p;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        workSignal_.wait(lock, [&] { return generation_ != served; });
        // Checked before the job fields are read, since a stop also advances the generation but
        // publishes no body.
        if (stop_) return;
        served = generation_;
        body = body_;
        n = jobSize_;
        p = parts_;
      }
      if (k < p) {
        const Chunk chunk = chunkOf(n, p, k);
        // Runs outside the lock so that chunks overlap in time. An exception leaving body here
        // would end the process, as nothing on this thread catches it.
        if (chunk.begin < chunk.end) (*body)(chunk.begin, chunk.end);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--remaining_ == 0) doneSignal_.notify_one();
      }
    }
  }

  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      // Makes the wait condition true for sleeping workers, which test only the generation.
      ++generation_;
    }
    workSignal_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  const int threadCount_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable workSignal_;
  std::condition_variable doneSignal_;
  const Body* body_ = nullptr;
  size_t jobSize_ = 0;
  int parts_ = 1;
  int remaining_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// The calling thread's pool, destroyed (workers stopped and joined) when the thread exits.
thread_local std::unique_ptr<Pool> tlsPool;
// Set while this thread is inside parallelRange dispatching a job.
thread_local bool tlsBusy = false;
// The calling thread's cap (capThisThread); 0 = none.
thread_local int tlsCap = 0;

// Clears the flag on every way out, including when run rethrows the caller's exception.
struct BusyScope {
  BusyScope() { tlsBusy = true; }
  ~BusyScope() { tlsBusy = false; }
};

}  // namespace

int parseThreadCount(const char* text) {
  const long long parsed = text::toInteger(text, nullptr);
  // 4294967298 becomes 2, while 4294967295 becomes -1 and so ends up as 1.
  const int n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(parsed)));
  return n <= 0 ? 1 : n;
}

int threads() {
  static const int budget = readBudget();
  return budget;
}

bool available() { return true; }

void capThisThread(int n) { tlsCap = n < 1 ? 0 : n; }

int threadsHere() { return tlsCap > 0 ? std::min(tlsCap, threads()) : threads(); }

int parts(size_t n, size_t grain) {
  const int t = threadsHere();
  if (t < 2) return 1;
  // With n = 1000, grain = 300 and four threads, k is 3, so three chunks are made. A grain of 0
  // counts as 1.
  const size_t k = n / std::max<size_t>(grain, 1);
  if (k <= 1) return 1;
  return static_cast<int>(std::min<size_t>(k, static_cast<size_t>(t)));
}

Chunk chunkOf(size_t n, int p, int k) {
  const size_t parts = static_cast<size_t>(std::max(p, 1));
  // Rounding up can leave the last parts empty: n = 5 and p = 4 give c = 2 and the chunks [0,2),
  // [2,4), [4,5) and [5,5).
  const size_t c = (n + parts - 1) / parts;
  const size_t begin = std::min(static_cast<size_t>(k) * c, n);
  const size_t end = std::min(begin + c, n);
  return {begin, end};
}

void parallelRange(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& body) {
  // This thread's pool is already serving a job, and a second run would overwrite its fields while
  // workers still count down.
  if (tlsBusy) {
    body(0, n);
    return;
  }
  const int p = parts(n, grain);
  if (p < 2) {
    body(0, n);
    return;
  }
  // Made only when a job is really split, and sized by the cap in force at that moment.
  if (!tlsPool) tlsPool = std::make_unique<Pool>(threadsHere());
  BusyScope busy;
  // A pool made under a cap of 2 keeps that size after the cap is lifted, while p may now be 4.
  // Without the minimum, chunks 2 and 3 would have no worker to run them.
  tlsPool->run(n, std::min(p, tlsPool->threadCount()), body);
}

void requireThreadBound(int threads, const char* field) {
  if (threads > kMaxThreads)
    throw std::runtime_error(std::string(field) + " " + std::to_string(threads) + " is above the bound of " +
                             std::to_string(kMaxThreads) + " threads (ZU_MAX_THREADS) — refusing it");
}

}  // namespace zu::pool
