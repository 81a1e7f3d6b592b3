// Runs an action once whenever work pauses for long enough: the owner brackets each piece of work
// with begin() and end(), and a thread of this object runs the action when `pause` has passed
// after an end() with no begin() in between. Used to hand memory back once a burst of work is
// over instead of after every piece of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zu {

class AfterPause {
 public:
  // The action runs on this object's thread, never while work is under way. An exception it
  // throws is logged with `what` and the thread carries on.
  AfterPause(std::chrono::milliseconds pause, std::function<void()> action, const char* what);
  // Stops and joins the thread; a pending action that has not started is dropped.
  ~AfterPause();
  AfterPause(const AfterPause&) = delete;
  AfterPause& operator=(const AfterPause&) = delete;

  // Work starts: cancels a pending action, or waits for one that is running to finish.
  void begin();
  // Work ended: the action becomes due `pause` from now.
  void end();
  void setPause(std::chrono::milliseconds pause);
  // Number of times the action has run.
  int64_t runs() const;

  // begin() on construction, end() on destruction; a null owner does nothing.
  class Work {
   public:
    explicit Work(AfterPause* owner) : owner_(owner) {
      if (owner_) owner_->begin();
    }
    ~Work() {
      if (owner_) owner_->end();
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    AfterPause* owner_;
  };

 private:
  void loop();

  std::chrono::milliseconds pause_;
  std::function<void()> action_;
  const char* what_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false, working_ = false, armed_ = false, acting_ = false;
  std::chrono::steady_clock::time_point due_{};
  int64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace zu
