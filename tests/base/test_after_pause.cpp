// AfterPause: the action runs once after each pause in work, never while work is under way, and
// the thread stops cleanly with an action pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/zu_after_pause.h"
#include "base/zu_log.h"

namespace {

using namespace std::chrono_literals;
using zu::AfterPause;

// Polls until runs() reaches `want` or two seconds pass; returns the last value seen.
int64_t waitForRuns(const AfterPause& p, int64_t want) {
  // The deadline keeps a lost action from hanging the test: the loop gives up after two seconds
  // and the caller's comparison fails instead.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (p.runs() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Read afresh after the loop, so it can be above `want`; callers compare for equality and so
  // catch a surplus run too.
  return p.runs();
}

TEST(AfterPause, RunsOnceAfterEachPause) {
  std::atomic<int> calls{0};
  AfterPause p(20ms, [&] { ++calls; }, "test action");
  for (int burst = 1; burst <= 3; ++burst) {
    // Four scopes back to back leave gaps far shorter than 20 ms, so together they count as one
    // burst and earn one run.
    for (int k = 0; k < 4; ++k) {
      const AfterPause::Work work(&p);
    }
    EXPECT_EQ(waitForRuns(p, burst), burst);
    std::this_thread::sleep_for(60ms);  // three pauses long: still once per burst
    EXPECT_EQ(calls.load(), burst);
  }
}

TEST(AfterPause, NeverRunsWhileWorkIsUnderWayOrBeforeAnyWork) {
  std::atomic<int> calls{0};
  AfterPause p(10ms, [&] { ++calls; }, "test action");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0) << "no work has ended yet";
  // Work stays open across five pause lengths; the pause may only start counting at end().
  p.begin();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0) << "work is under way";
  p.end();
  EXPECT_EQ(waitForRuns(p, 1), 1);
}

TEST(AfterPause, WorkThatResumesWithinThePauseCancelsTheAction) {
  std::atomic<int> calls{0};
  AfterPause p(300ms, [&] { ++calls; }, "test action");
  for (int k = 0; k < 10; ++k) {  // ends 20 ms apart: never a whole pause
    const AfterPause::Work work(&p);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(calls.load(), 0);
  // The last scope is followed by a full 300 ms of quiet, so the ten ends together yield one run.
  EXPECT_EQ(waitForRuns(p, 1), 1);
}

TEST(AfterPause, BeginWaitsForARunningActionToFinish) {
  std::atomic<bool> acting{false}, overlapped{false};
  AfterPause p(
      1ms,
      [&] {
        acting = true;
        // Holds the action open long enough for the second begin() to arrive in the middle of it.
        std::this_thread::sleep_for(80ms);
        acting = false;
      },
      "test action");
  p.begin();
  p.end();
  // The second begin() must come after the action has started; any earlier and it would cancel the
  // pending action, leaving no overlap to test.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!acting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(acting.load());
  p.begin();
  // Sampled as soon as begin() returns: true here would mean begin() did not wait for the 80 ms
  // action.
  overlapped = acting.load();
  p.end();
  EXPECT_FALSE(overlapped.load()) << "work began while the action was still running";
}

// The sink lambda captures nothing, so it reaches its buffer through globals. The mutex is needed
// because lines arrive from the AfterPause thread while the test thread reads.
std::mutex gLogMutex;
std::string gLogged;

TEST(AfterPause, AThrowingActionIsLoggedAndTheThreadCarriesOn) {
  zu::log::setSink(
      [](int, const char* line, void*) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogged += std::string(line) + "\n";
      },
      nullptr);
  std::atomic<int> calls{0};
  AfterPause p(
      5ms,
      [&] {
        ++calls;
        throw std::runtime_error("arena refused");
      },
      "test action");
  // The second burst is the proof that the thread survived the first exception. A run that throws
  // still counts in runs(), otherwise the wait would time out.
  for (int burst = 1; burst <= 2; ++burst) {
    p.begin();
    p.end();
    EXPECT_EQ(waitForRuns(p, burst), burst);
  }
  EXPECT_EQ(calls.load(), 2);
  zu::log::setSink(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(gLogMutex);
  EXPECT_EQ(gLogged, "[zu] test action failed: arena refused\n[zu] test action failed: arena refused\n");
}

TEST(AfterPause, StopsCleanlyWithAnActionPending) {
  std::atomic<int> calls{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    AfterPause p(10s, [&] { ++calls; }, "test action");
    p.begin();
    p.end();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the destructor waited for the pause";
  EXPECT_EQ(calls.load(), 0);
}

TEST(AfterPause, AShorterPauseTakesEffectForThePendingAction) {
  std::atomic<int> calls{0};
  AfterPause p(10s, [&] { ++calls; }, "test action");
  p.begin();
  p.end();
  // The action is already waiting on a 10 s pause, and waitForRuns gives up after 2 s, so the run
  // is seen only if the new pause reaches the waiting thread.
  p.setPause(5ms);
  EXPECT_EQ(waitForRuns(p, 1), 1);
}

}  // namespace
