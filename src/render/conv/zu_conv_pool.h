// The convolution backend's own worker pool: a job is a task function and a task count. Each
// thread owns a contiguous share of the task indices, the same share for the same count in every
// job, and takes its own from the front; a thread whose share is done takes the others' from the
// back. Layers that split rows by task then keep most rows a thread writes on the core that reads
// them in the next layer, and a thread that falls behind is still helped. The caller returns when
// every task is done. A thread waiting for a job, or the caller for the workers, polls for a
// moment before it sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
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
  // Runs task(0) .. task(count - 1) across the pool, each once; tasks must not throw. A task that
  // takes two arguments is called as task(index, thread), thread the pool thread running it (0 the
  // caller), so it can use memory of that thread's own. Thread t's share is
  // [count * t / threads, count * (t + 1) / threads). One job at a time. The pool only refers to
  // the task (no copy, so a job allocates nothing).
  template <class Task>
  void run(int count, const Task& task) {
    runTasks(
        count,
        [](const void* t, int index, int thread) {
          const Task& f = *static_cast<const Task*>(t);
          if constexpr (std::is_invocable_v<const Task&, int, int>)
            f(index, thread);
          else
            f(index);
        },
        &task);
  }

 private:
  // The tasks of one share still to run, [front, back), in one word so that the owner and a
  // thief never take the same index.
  struct alignas(64) Share {
    std::atomic<uint64_t> span{0};
  };

  // A job's task: call(task, index, thread).
  using TaskCall = void (*)(const void* task, int index, int thread);
  void runTasks(int count, TaskCall call, const void* task);
  void workerLoop(int self);
  void drain(int self);
  // The next index of owner's share, from its front (the owner's order) or its back (a thief's).
  bool take(int owner, bool fromBack, int& index);

  std::vector<std::thread> workers_;
  std::unique_ptr<Share[]> shares_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  TaskCall call_ = nullptr;
  const void* task_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> busy_{0};  // workers still inside the current job
  bool stop_ = false;
};

}  // namespace zu::conv
