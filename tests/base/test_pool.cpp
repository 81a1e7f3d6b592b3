// Worker pool: thread budget, chunking, nesting, per-thread pools and their shutdown.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/allocation_counter.h"
#include "common/child_test.h"
#include "common/process_entries.h"
#include "base/zu_pool.h"


namespace {

using zu::pool::chunkOf;
using zu::pool::parallelRange;
using zu::pool::parts;
using zu::pool::threads;

// Tests compare two readings of this count, so threads that were already running, such as a pool
// left by an earlier test, cancel out.
int taskCount() { return zu::testcommon::processThreadCount(); }

// One invocation of a job's body: the half-open index range [begin, end) it was given and the
// thread that ran it.
struct Call {
  size_t begin;
  size_t end;
  std::thread::id thread;
};

// Runs one job and returns its chunk calls sorted by begin.
std::vector<Call> recordJob(size_t n, size_t grain) {
  // The body runs on several threads at once, so the push_back below needs this lock. The vector
  // is read without it afterwards, because parallelRange returns only when its chunks are done.
  std::mutex m;
  std::vector<Call> calls;
  parallelRange(n, grain, [&](size_t b, size_t e) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back({b, e, std::this_thread::get_id()});
  });
  // Chunks reach the vector in whatever order the threads get there. After sorting, calls[k] is
  // chunk k; empty chunks at the tail may tie, but their bounds are identical.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.begin < b.begin; });
  return calls;
}

// ---------------------------------------------------------------------------------------------
// Child process: reports the budget it computed and what one job did. Run only by re-executing
// this binary with the environment under test.

TEST(PoolChild, DISABLED_ReportBudget) {
  // A thread started and joined first: a sanitizer runtime starts its own helper thread with the
  // process's first thread, which is not one the pool left behind.
  std::thread([] {}).join();
  // Taken before threads() is called, so a thread started while working out the budget would count
  // as new too.
  const int before = taskCount();
  const int t = threads();
  // With grain 1 and 1000 indices, the budget alone decides how many chunks there are, up to 1000
  // threads.
  std::vector<Call> calls = recordJob(1000, 1);
  const int after = taskCount();
  // runChild parses this line with sscanf, so the field names and their order must stay the same
  // in both places.
  std::printf("threads=%d calls=%zu first_end=%zu new_tasks=%d\n", t, calls.size(),
              calls.empty() ? size_t(0) : calls[0].end, after - before);
}

// The defaults are values no real report holds, so a child that printed nothing parseable fails
// the comparisons instead of passing by chance.
struct ChildReport {
  int exitCode = -1;
  int threads = -1;
  size_t calls = 0;
  size_t firstEnd = 0;
  int newTasks = -1;
};

// Re-executes this test binary for the child test with ZU_CORE_THREADS / ZU_PASTE_THREADS set
// as given (nullptr = absent).
ChildReport runChild(const char* core, const char* paste) {
  const zu::testcommon::ChildRun run = zu::testcommon::runChildTest(
      "PoolChild.DISABLED_ReportBudget", {{"ZU_CORE_THREADS", core}, {"ZU_PASTE_THREADS", paste}});
  ChildReport report;
  report.exitCode = run.exitCode;
  // The child's output also carries the test runner's own lines, so parsing starts at the marker
  // and not at the beginning.
  const size_t at = run.output.find("threads=");
  if (at != std::string::npos) {
    std::sscanf(run.output.c_str() + at, "threads=%d calls=%zu first_end=%zu new_tasks=%d", &report.threads,
                &report.calls, &report.firstEnd, &report.newTasks);
  }
  return report;
}

// Budget expected on this machine: 4 becomes 2 on two hardware threads. hardware_concurrency may
// return 0 when the count is unknown, and then n is left uncapped.
int hardwareCap(int n) {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? std::min<int>(n, static_cast<int>(hw)) : n;
}

// One row of the table: nullptr leaves a variable unset, "" sets it to empty. The last field is
// the budget before the hardware limit is applied.
struct BudgetCase {
  const char* core;
  const char* paste;
  int uncapped;
};

// Text that is not a number still counts as set: "abc" gives 1, not the default 4. Only an unset
// or empty variable passes the choice on, first to ZU_PASTE_THREADS and then to the default.
TEST(PoolBudget, EnvironmentRulesInFreshProcesses) {
  const BudgetCase cases[] = {
      {nullptr, nullptr, 4},     // neither set
      {"1", nullptr, 1},         {"2", nullptr, 2},       {"3", nullptr, 3},
      {"0", nullptr, 1},         {"-3", nullptr, 1},      {"abc", nullptr, 1},
      {"2abc", nullptr, 2},      {"4294967298", nullptr, 2},  // low 32 bits of 2^32 + 2
      {"4294967295", nullptr, 1},                             // low 32 bits are -1
      {"1", "2", 1},             {"2", "1", 2},           // ZU_CORE_THREADS wins
      {"", "1", 1},              {"", "2", 2},            // empty falls through
      {nullptr, "1", 1},         {nullptr, "abc", 1},     {"", "", 4},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(std::string("ZU_CORE_THREADS=") + (c.core ? c.core : "<unset>") +
                 " ZU_PASTE_THREADS=" + (c.paste ? c.paste : "<unset>"));
    const ChildReport r = runChild(c.core, c.paste);
    ASSERT_EQ(r.exitCode, 0);
    // On a machine with one hardware thread each row expects 1 and takes the serial branch below.
    const int expected = hardwareCap(c.uncapped);
    EXPECT_EQ(r.threads, expected);
    if (expected == 1) {
      // The whole range runs on the caller and no thread is ever started.
      EXPECT_EQ(r.calls, 1u);
      EXPECT_EQ(r.firstEnd, 1000u);
      EXPECT_EQ(r.newTasks, 0);
    } else {
      EXPECT_EQ(r.calls, static_cast<size_t>(expected));
      // The caller runs one chunk itself, so a budget of 4 adds three threads. They still show in
      // a count taken after the job, because workers stay alive between jobs.
      EXPECT_EQ(r.newTasks, expected - 1);
    }
  }
}

// Leading blanks are skipped, trailing text is ignored and results below 1 become 1. 2147483648 is
// 2^31, whose low 32 bits read as a negative int, hence 1.
TEST(PoolBudget, ParseThreadCount) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"1", 1}, {"16", 16}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"7x", 7}, {" 5", 5},
               {"4294967298", 2}, {"2147483648", 1}};
  for (const Case& c : cases) EXPECT_EQ(zu::pool::parseThreadCount(c.text), c.value) << c.text;
}

// ---------------------------------------------------------------------------------------------

TEST(PoolParts, FollowsGrainAndBudget) {
  // The budget depends on the machine and environment, so the expectations below are built from t.
  const int t = threads();
  ASSERT_GE(t, 1);
  EXPECT_TRUE(zu::pool::available());
  struct Case {
    size_t n, grain;
    int expected;
  } cases[] = {
      {10, 1, std::min(10, t)}, {7, 4, 1}, {8, 4, std::min(2, t)}, {5, 0, std::min(5, t)},
      {0, 1, 1},                {1, 1, 1}, {3, 2, 1},              {0, 0, 1},
      {1000, 10, std::min(100, t)},
  };
  // The count is n / grain rounded down, kept between 1 and the budget: 7 / 4 gives 1, 8 / 4 gives
  // 2. A grain of 0 acts as 1, and an empty range still has one part.
  for (const Case& c : cases) {
    EXPECT_EQ(parts(c.n, c.grain), t < 2 ? 1 : c.expected) << "n=" << c.n << " grain=" << c.grain;
  }
}

// Chunk size is n / p rounded up, with bounds clamped to n. For n=10, p=4 the size is 3 and the
// last chunk is [9, 10); for n=9 the size is also 3, which leaves the last chunk empty at [9, 9).
TEST(PoolParts, ChunkBounds) {
  struct Case {
    size_t n;
    int p;
    std::vector<std::pair<size_t, size_t>> chunks;
  } cases[] = {
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 9}}},
      {5, 2, {{0, 3}, {3, 5}}},
      {4, 2, {{0, 2}, {2, 4}}},
      {1, 3, {{0, 1}, {1, 1}, {1, 1}}},
      {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < c.p; ++k) {
      const zu::pool::Chunk chunk = chunkOf(c.n, c.p, k);
      EXPECT_EQ(chunk.begin, c.chunks[k].first) << "n=" << c.n << " p=" << c.p << " k=" << k;
      EXPECT_EQ(chunk.end, c.chunks[k].second) << "n=" << c.n << " p=" << c.p << " k=" << k;
    }
  }
}

TEST(PoolRange, CoversEveryIndexOnceInTheDefinedChunks) {
  const size_t sizes[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {10, 1}, {7, 4}, {8, 4}, {1001, 3}, {64, 0}};
  for (const auto& s : sizes) {
    const size_t n = s[0], grain = s[1];
    SCOPED_TRACE("n=" + std::to_string(n) + " grain=" + std::to_string(grain));
    // Atomic, so that an index wrongly given to two threads shows as 2 and not as a data race. The
    // vector is built at its full size because atomics cannot be moved if it grows.
    std::vector<std::atomic<int>> hits(n);
    parallelRange(n, grain, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;

    const std::vector<Call> calls = recordJob(n, grain);
    const int p = parts(n, grain);
    if (p < 2) {
      // This holds for n = 0 as well: the body is called once with the empty range [0, 0).
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].begin, 0u);
      EXPECT_EQ(calls[0].end, n);
      EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
      continue;
    }
    size_t k = 0;
    for (const Call& call : calls) {
      const zu::pool::Chunk expected = chunkOf(n, p, static_cast<int>(k));
      EXPECT_EQ(call.begin, expected.begin);
      EXPECT_EQ(call.end, expected.end);
      if (k == 0) {
        EXPECT_EQ(call.thread, std::this_thread::get_id()) << "the caller runs chunk 0";
      } else {
        EXPECT_NE(call.thread, std::this_thread::get_id()) << "chunk " << k << " runs on a worker";
      }
      ++k;
    }
  }
}

TEST(PoolRange, ManyJobsInARowEachComplete) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  std::vector<long> data(257);
  for (int job = 0; job < 5000; ++job) {
    // The plain longs need no lock: each index belongs to one chunk, and a job ends before the
    // next one starts. A chunk lost or run twice in any job would change the sums checked below.
    parallelRange(data.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) data[i] += static_cast<long>(i) + job;
    });
  }
  // Sum of the job numbers 0 to 4999, which is 12497500. Index 2, for example, must end at 5000 *
  // 2 + 12497500 = 12507500.
  const long jobSum = 5000L * 4999L / 2;
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], 5000L * static_cast<long>(i) + jobSum);
}

// The caller's pool is busy with the outer job, so the inner one is not split: a single chunk [0,
// 50) on the same thread.
TEST(PoolRange, NestedCallOnTheCallerRunsSerially) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<Call> inner;
  std::mutex m;
  parallelRange(100, 1, [&](size_t b, size_t) {
    if (b != 0) return;  // chunk 0 runs on the caller
    parallelRange(50, 1, [&](size_t ib, size_t ie) {
      std::lock_guard<std::mutex> lock(m);
      inner.push_back({ib, ie, std::this_thread::get_id()});
    });
  });
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].begin, 0u);
  EXPECT_EQ(inner[0].end, 50u);
  EXPECT_EQ(inner[0].thread, caller);
}

TEST(PoolRange, NestedCallOnAWorkerUsesThatWorkersOwnPool) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  std::vector<Call> inner;
  std::thread::id worker;
  std::mutex m;
  // two outer chunks, whatever the budget: the second, on a worker, makes the nested call
  parallelRange(100, 50, [&](size_t b, size_t) {
    if (b == 0) return;
    // Only the chunk [50, 100) gets here, so there is one writer, and the value is read after the
    // outer job has returned.
    worker = std::this_thread::get_id();
    parallelRange(50, 1, [&](size_t ib, size_t ie) {
      std::lock_guard<std::mutex> lock(m);
      inner.push_back({ib, ie, std::this_thread::get_id()});
    });
  });
  std::sort(inner.begin(), inner.end(), [](const Call& a, const Call& b) { return a.begin < b.begin; });
  // The inner job gets the full split for its size. With a budget of 4 the chunks are [0, 13),
  // [13, 26), [26, 39) and [39, 50), the first of them on the worker that made the call.
  ASSERT_EQ(inner.size(), static_cast<size_t>(parts(50, 1)));
  EXPECT_EQ(inner[0].thread, worker);
  EXPECT_NE(inner[1].thread, worker);
  EXPECT_EQ(inner.back().end, 50u);
}

TEST(PoolLifetime, WorkersStopAndJoinWhenTheOwningThreadExits) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  const int before = taskCount();
  int during = 0;
  std::thread owner([&] {
    std::vector<Call> calls = recordJob(100, 1);
    // Read inside the owner while its pool still exists; the main thread looks at it only after
    // the join.
    during = taskCount();
    EXPECT_EQ(calls.size(), static_cast<size_t>(threads()));
  });
  owner.join();
  // owner + its threads()-1 workers were alive; all are gone once owner has exited.
  EXPECT_EQ(during, before + threads());
  EXPECT_EQ(taskCount(), before);
}

// A thread's cap: a thread capped at 1 starts no worker and runs every job whole on itself; the
// cap is the calling thread's alone, and lifting it restores the budget.
TEST(PoolCap, ACappedThreadUsesAtMostItsCapAndOthersKeepTheBudget) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  const int before = taskCount();
  std::thread capped([&] {
    zu::pool::capThisThread(1);
    EXPECT_EQ(zu::pool::threadsHere(), 1);
    EXPECT_EQ(parts(1000, 1), 1);
    const std::vector<Call> calls = recordJob(1000, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].end, 1000u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    // The one extra thread is the capped thread itself.
    EXPECT_EQ(taskCount(), before + 1) << "a thread capped at 1 starts no worker";
    zu::pool::capThisThread(threads() + 5);
    EXPECT_EQ(zu::pool::threadsHere(), threads()) << "a cap never raises the budget";
    // A cap of 0 lifts the limit.
    zu::pool::capThisThread(0);
    EXPECT_EQ(zu::pool::threadsHere(), threads());
    EXPECT_EQ(parts(1000, 1), std::min(1000, threads()));
  });
  // Checked before the join, so the other thread may be at any of its caps at this moment; the
  // answer here must not depend on which.
  EXPECT_EQ(zu::pool::threadsHere(), threads()) << "another thread's cap does not reach this one";
  capped.join();
  EXPECT_EQ(recordJob(1000, 1).size(), static_cast<size_t>(threads()));
}

// A cap lowered after the thread's pool exists leaves the surplus workers idle: the job is cut
// into the capped number of chunks and still covers every index once.
TEST(PoolCap, ACapBelowAnExistingPoolCutsFewerChunks) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  std::thread owner([&] {
    // This first job creates the pool at full size, so the cap below meets workers that already
    // exist.
    EXPECT_EQ(recordJob(1000, 1).size(), static_cast<size_t>(threads()));
    zu::pool::capThisThread(1);
    const std::vector<Call> calls = recordJob(1000, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].end, 1000u);
  });
  owner.join();
}

TEST(PoolLifetime, AWarmJobAllocatesNothing) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  std::atomic<size_t> total{0};
  // Built once here, so that constructing the std::function stays outside the measured region.
  const std::function<void(size_t, size_t)> body = [&](size_t b, size_t e) { total += e - b; };
  parallelRange(1000, 1, body);  // creates the pool
  EXPECT_EQ(zu::testcommon::allocationsDuring([&] {
              for (int i = 0; i < 1000; ++i) parallelRange(1000, 1, body);
            }),
            0);
  // One warm-up job and 1000 measured ones, each adding up 1000 indices.
  EXPECT_EQ(total.load(), 1001u * 1000u);
}

TEST(PoolLifetime, ThrowOnTheCallerWaitsForWorkersAndLeavesThePoolUsable) {
  if (threads() < 2) GTEST_SKIP() << "needs a budget of at least 2 threads";
  std::atomic<bool> workerDone{false};
  // Two indices with grain 1 make two chunks: [0, 1) throws on the caller while [1, 2) runs on a
  // worker.
  EXPECT_THROW(parallelRange(2, 1,
                             [&](size_t b, size_t) {
                               if (b == 0) throw std::runtime_error("caller chunk failed");
                               // The sleep keeps the worker running when the caller throws, so an
                               // early return would find workerDone still false. The body refers
                               // to locals of this test, which must outlive the worker's chunk.
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               workerDone = true;
                             }),
               std::runtime_error);
  EXPECT_TRUE(workerDone.load()) << "parallelRange returned before the worker finished";
  // The busy flag is cleared: the next job is split again.
  const std::vector<Call> calls = recordJob(10, 1);
  // A flag left set would make this job run as one chunk, as a nested call on the caller does.
  EXPECT_EQ(calls.size(), static_cast<size_t>(parts(10, 1)));
}

}  // namespace
