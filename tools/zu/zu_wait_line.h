// A status line for work that reports no progress of its own (the offline stream computes every
// speech delta before its first frame): redrawn four times a second on standard error with the
// seconds spent so far (drawn once at construction), until stop().
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zu::tool {

class WaitLine {
 public:
  // what: the text after the elapsed seconds, e.g. "speech motion of 1800.0 s of audio".
  explicit WaitLine(std::string what);
  // Stops and joins the redrawing thread.
  ~WaitLine();
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;

  // Stops redrawing (idempotent); the next output starts on the same line with '\r'.
  void stop();

 private:
  void loop();

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace zu::tool
