// The convolution backend's own worker pool: a job is a task function and a task count; the
// workers and the caller take task indices with an atomic fetch-add and the caller returns when
// every task is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zu::conv {

class TaskPool {
 public:
  // threads - 1 workers; the caller is the last thread.
  explicit TaskPool(int threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int threads() const { return int(workers_.size()) + 1; }
  // Runs task(0) .. task(count - 1) across the pool; tasks must not throw. One job at a time.
  void run(int count, const std::function<void(int)>& task);

 private:
  void workerLoop();
  void drain();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  uint64_t generation_ = 0;
  int busy_ = 0;  // workers still inside the current job
  bool stop_ = false;
  std::atomic<int> next_{0};
};

}  // namespace zu::conv
