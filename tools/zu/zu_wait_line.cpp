/*
 * Redraws one terminal line from a background thread while the caller's thread is busy. The
 * constructor draws once, then starts the loop. stop(), which the destructor also calls, sets a
 * flag under the mutex, wakes the loop and joins it.
 */
#include "zu_wait_line.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace zu::tool {

WaitLine::WaitLine(std::string what) : what_(std::move(what)) {
  std::fprintf(stderr, "\r[%6.1f s] %s ", 0.0, what_.c_str());  // at once, however short the wait
  std::fflush(stderr);
  thread_ = std::thread([this] { loop(); });
}

WaitLine::~WaitLine() { stop(); }

void WaitLine::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  // After the first join the thread is no longer joinable, so a repeated call skips this.
  if (thread_.joinable()) thread_.join();
}

void WaitLine::loop() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a stop() that comes before the first wait is not
  // missed; a timeout yields false and redraws.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopped_; })) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r[%6.1f s] %s ", secs, what_.c_str());
    std::fflush(stderr);
  }
}

}  // namespace zu::tool
