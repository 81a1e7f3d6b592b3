// The convolution backend's worker pool: every task index runs exactly once whatever the thread
// and task counts, a thread held up inside its own share is helped by the others, a task learns
// which pool thread runs it (what per-thread working memory relies on), and jobs that follow each
// other at once (a waiting worker still polls) or after a pause (it sleeps) both hand their
// results to the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "render/conv/zu_conv_pool.h"

namespace zu::conv {
namespace {

TEST(ConvPool, EveryTaskRunsExactlyOnce) {
  for (int threads : {1, 2, 3, 4}) {
    TaskPool pool(threads);
    for (int count : {0, 1, 2, 3, 7, 32, 1000}) {
      // Many jobs in a row, so owners and thieves meet on the same shares.
      for (int job = 0; job < 40; ++job) {
        std::vector<std::atomic<int>> runs(size_t(count) + 1);
        pool.run(count, [&](int i) { runs[size_t(i)].fetch_add(1, std::memory_order_relaxed); });
        int wrong = 0;
        for (int i = 0; i < count; ++i) wrong += runs[size_t(i)].load() != 1;
        ASSERT_EQ(wrong, 0) << threads << " threads, " << count << " tasks, job " << job;
        ASSERT_EQ(runs[size_t(count)].load(), 0);
      }
    }
  }
}

// Task 0 is the caller's and waits for every other task, the rest of the caller's share among
// them: only a worker taking them from the back lets it finish.
TEST(ConvPool, AThreadHeldUpInItsShareIsHelped) {
  TaskPool pool(2);
  constexpr int kCount = 16;
  std::mutex m;
  std::condition_variable done;
  int others = 0, seen = 0;
  bool helped = false;
  pool.run(kCount, [&](int i) {
    std::unique_lock<std::mutex> lock(m);
    if (i != 0) {
      if (++others == kCount - 1) done.notify_all();
      return;
    }
    helped = done.wait_for(lock, std::chrono::seconds(10), [&] { return others == kCount - 1; });
    seen = others;
  });
  EXPECT_TRUE(helped) << seen << " of " << kCount - 1 << " other tasks ran while task 0 waited";
}

// Tasks that take the thread see indices in [0, threads), the caller's 0, and no two tasks running
// at the same time see the same one. Each task lingers a little so that both threads are inside the
// job together.
TEST(ConvPool, ATaskKnowsItsThreadAndNoTwoRunningTasksShareOne) {
  for (int threads : {1, 2, 3}) {
    TaskPool pool(threads);
    std::vector<std::atomic<int>> inside(static_cast<size_t>(threads)), ran(static_cast<size_t>(threads));
    std::atomic<int> outOfRange{0}, shared{0}, callerNotZero{0};
    const std::thread::id caller = std::this_thread::get_id();
    for (int job = 0; job < 20; ++job)
      pool.run(24, [&](int, int thread) {
        if (thread < 0 || thread >= threads) return void(outOfRange.fetch_add(1));
        if (inside[size_t(thread)].fetch_add(1) != 0) shared.fetch_add(1);
        if ((std::this_thread::get_id() == caller) != (thread == 0)) callerNotZero.fetch_add(1);
        ran[size_t(thread)].fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside[size_t(thread)].fetch_sub(1);
      });
    EXPECT_EQ(outOfRange.load(), 0) << threads;
    EXPECT_EQ(shared.load(), 0) << threads;
    EXPECT_EQ(callerNotZero.load(), 0) << threads;
    EXPECT_GT(ran[0].load(), 0) << threads;
  }
}

// Tasks write plain memory that the caller reads once the job returns (the thread sanitizer checks
// that the job orders them); between jobs the caller pauses for none, a little, or long enough for
// the workers to sleep. The pool is then destroyed while its workers poll, and after they sleep.
TEST(ConvPool, JobsAfterNoPauseAndAfterALongOneHandOverTheirResults) {
  using std::chrono::microseconds;
  for (microseconds pause : {microseconds(0), microseconds(20), microseconds(3000)}) {
    for (int threads : {2, 3}) {
      TaskPool pool(threads);
      std::vector<int> out(64);
      for (int job = 1; job <= 30; ++job) {
        pool.run(int(out.size()), [&](int i) { out[size_t(i)] = job * 1000 + i; });
        int wrong = 0;
        for (size_t i = 0; i < out.size(); ++i) wrong += out[i] != job * 1000 + int(i);
        ASSERT_EQ(wrong, 0) << threads << " threads, pause " << pause.count() << " us, job " << job;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    }
  }
}

}  // namespace
}  // namespace zu::conv
