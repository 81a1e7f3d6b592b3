/*
 * Callers and one worker thread share a few flags and a deadline under a single mutex. end() arms
 * the deadline, begin() disarms it, and loop() sleeps until an armed deadline passes, then runs
 * the action with the mutex released.
 */
#include "base/zu_after_pause.h"

#include <exception>
#include <utility>

#include "base/zu_log.h"

namespace zu {

AfterPause::AfterPause(std::chrono::milliseconds pause, std::function<void()> action, const char* what)
    : pause_(pause), action_(std::move(action)), what_(what), thread_([this] { loop(); }) {}

AfterPause::~AfterPause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AfterPause::begin() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Calling this from inside the action would deadlock, since acting_ clears only after the action
  // returns.
  cv_.wait(lock, [this] { return !acting_; });
  working_ = true;
  armed_ = false;
}

void AfterPause::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    working_ = false;
    armed_ = true;
    due_ = std::chrono::steady_clock::now() + pause_;
  }
  cv_.notify_all();
}

void AfterPause::setPause(std::chrono::milliseconds pause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pause_ = pause;
    // A pending deadline restarts from now, not from the last end().
    if (armed_) due_ = std::chrono::steady_clock::now() + pause_;
  }
  cv_.notify_all();
}

int64_t AfterPause::runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

void AfterPause::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!armed_ || working_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      cv_.wait_until(lock, due_);
      continue;  // re-checks everything: work may have begun, or the pause changed
    }
    // Disarming first gives one run per end(), even if the action throws.
    armed_ = false;
    acting_ = true;
    lock.unlock();
    try {
      action_();
    } catch (const std::exception& e) {
      zu::log::warn("[zu] %s failed: %s\n", what_, e.what());
    }
    lock.lock();
    acting_ = false;
    ++runs_;
    // Wakes any begin() waiting for acting_ to clear.
    cv_.notify_all();
  }
}

}  // namespace zu
