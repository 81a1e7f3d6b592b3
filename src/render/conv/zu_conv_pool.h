// The convolution backend's own worker pool: a job is a task function and a task count. Each
// thread owns a contiguous share of the task indices, the same share for the same count in every
// job, and takes its own from the front; a thread whose share is done takes the others' from the
// back. Layers that split rows by task then keep most rows a thread writes on the core that reads
// them in the next layer, and a thread that falls behind is still helped. The caller returns when
// every task is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zu::conv {

class TaskPool {
 public:
  // threads - 1 workers; the caller is thread 0.
  explicit TaskPool(int threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int threads() const { return int(workers_.size()) + 1; }
  // Runs task(0) .. task(count - 1) across the pool, each once; tasks must not throw. Thread t's
  // share is [count * t / threads, count * (t + 1) / threads). One job at a time.
  void run(int count, const std::function<void(int)>& task);

 private:
  // The tasks of one share still to run, [front, back), in one word so that the owner and a
  // thief never take the same index.
  struct alignas(64) Share {
    std::atomic<uint64_t> span{0};
  };

  void workerLoop(int self);
  void drain(int self);
  // The next index of owner's share, from its front (the owner's order) or its back (a thief's).
  bool take(int owner, bool fromBack, int& index);

  std::vector<std::thread> workers_;
  std::unique_ptr<Share[]> shares_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(int)>* task_ = nullptr;
  uint64_t generation_ = 0;
  int busy_ = 0;  // workers still inside the current job
  bool stop_ = false;
};

}  // namespace zu::conv
