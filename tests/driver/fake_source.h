// An in-memory source for cursor tests: frame i is frameBytes bytes of value i, with counters
// of what the cursor asked of it and switches for the failures a real member can show.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "driver/zu_driver_source.h"

namespace zu_test {

struct FakeCounters {
  std::atomic<int> nexts{0};
  std::atomic<int> seeks{0};
  std::atomic<int> rewinds{0};
};

class FakeSource final : public zu::driver::Source {
 public:
  // `frames` is how many frames the member really holds; `nt` the count it was opened for.
  FakeSource(int nt, int frames, std::shared_ptr<FakeCounters> counters)
      : nt_(nt), frames_(frames), counters_(std::move(counters)) {}

  int NT() const override { return nt_; }
  int W() const override { return 4; }
  int H() const override { return 2; }
  bool next(uint8_t* out) override {
    counters_->nexts++;
    if (throwAt >= 0 && position_ == throwAt) throw std::runtime_error("fake decode fault at " + std::to_string(position_));
    if (position_ >= frames_) return false;
    std::memset(out, position_, frameBytes());
    position_ += 1;
    return true;
  }
  void rewind() override {
    counters_->rewinds++;
    position_ = 0;
  }
  void seek(int f) override {
    counters_->seeks++;
    if (seekThrows) throw std::runtime_error("fake seek fault");
    position_ = f;
  }
  std::string name() const override { return "fake"; }
  size_t residentBytes() const override { return 100; }

  int throwAt = -1;
  bool seekThrows = false;

 private:
  int nt_, frames_;
  int position_ = 0;
  std::shared_ptr<FakeCounters> counters_;
};

}  // namespace zu_test
