// The fixed-size queues of an utterance session: the output ring of finished frames, the motion
// ring of engine rows and the queue of frames waiting for a later stage. All storage is made
// once, so a warm session moves frames without allocating.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zu::utt {

constexpr int kRow = 63;            // keypoint floats of one frame
constexpr int kOutputSlots = 8;     // finished frames waiting for the host
constexpr int kMotionCapacity = 32; // engine rows waiting to be rendered

// One finished frame.
struct OutputSlot {
  std::vector<uint8_t> rgb;  // W x H x 3
  uint64_t serial = 0;
  int32_t kind = 0;
  int32_t frame = 0;
  int32_t seq = -1;
  float kp[kRow] = {};
};

// 8 slots addressed by ever-growing read and write counters; the caller holds the session mutex
// around every counter change.
struct OutputRing {
  OutputSlot slots[kOutputSlots];
  uint64_t read = 0;
  uint64_t write = 0;

  void allocate(size_t frameBytes) {
    for (OutputSlot& s : slots) s.rgb.assign(frameBytes, 0);
  }
  int count() const { return static_cast<int>(write - read); }
  bool full() const { return count() >= kOutputSlots; }
  OutputSlot& writeSlot() { return slots[write % kOutputSlots]; }
  OutputSlot& readSlot() { return slots[read % kOutputSlots]; }
};

// Rows of the audio engine waiting to be rendered (run thread only).
class MotionRing {
 public:
  MotionRing() : idx_(kMotionCapacity), xs_(size_t(kMotionCapacity) * kRow), xd_(size_t(kMotionCapacity) * kRow) {}

  int size() const { return tail_ - head_; }
  void clear() { head_ = tail_ = 0; }
  // Appends n rows; the unconsumed rows move to the front first when they would not fit.
  void append(const int* idx, const float* xs, const float* xd, int n) {
    if (tail_ + n > kMotionCapacity && head_ > 0) {
      const int live = size();
      std::memmove(idx_.data(), idx_.data() + head_, size_t(live) * sizeof(int));
      std::memmove(xs_.data(), xs_.data() + size_t(head_) * kRow, size_t(live) * kRow * sizeof(float));
      std::memmove(xd_.data(), xd_.data() + size_t(head_) * kRow, size_t(live) * kRow * sizeof(float));
      head_ = 0;
      tail_ = live;
    }
    n = std::min(n, kMotionCapacity - tail_);
    std::memcpy(idx_.data() + tail_, idx, size_t(n) * sizeof(int));
    std::memcpy(xs_.data() + size_t(tail_) * kRow, xs, size_t(n) * kRow * sizeof(float));
    std::memcpy(xd_.data() + size_t(tail_) * kRow, xd, size_t(n) * kRow * sizeof(float));
    tail_ += n;
  }
  // The k-th unconsumed row (k = 0 is the head).
  const int* idx(int k = 0) const { return idx_.data() + head_ + k; }
  const float* xs(int k = 0) const { return xs_.data() + size_t(head_ + k) * kRow; }
  const float* xd(int k = 0) const { return xd_.data() + size_t(head_ + k) * kRow; }
  void consume() { ++head_; }

 private:
  std::vector<int> idx_;
  std::vector<float> xs_, xd_;
  int head_ = 0, tail_ = 0;
};

// One frame on its way to a later stage.
struct PasteJob {
  std::vector<float> crop;  // crop x crop x 3 when hasCrop
  bool hasCrop = false;
  int32_t kind = 0;
  int32_t frame = 0;
  int32_t seq = -1;
  float kp[kRow] = {};
  uint64_t generation = 0;
  double enqueueMs = 0.0;

  // Copies the frame in; the crop buffer keeps its storage.
  void fill(const float* c, size_t cropFloats, int32_t k, int32_t f, int32_t s, const float* row, uint64_t gen,
            double t) {
    hasCrop = c != nullptr;
    if (hasCrop) {
      crop.resize(cropFloats);
      std::memcpy(crop.data(), c, cropFloats * sizeof(float));
    }
    kind = k;
    frame = f;
    seq = s;
    if (row) std::memcpy(kp, row, sizeof kp);
    else std::memset(kp, 0, sizeof kp);
    generation = gen;
    enqueueMs = t;
  }
};

// A bounded first-in first-out queue of jobs whose crop buffers are made once and then passed
// around by swapping, never copied or freed.
class JobQueue {
 public:
  JobQueue(int capacity, size_t cropFloats) : jobs_(size_t(capacity)) {
    for (PasteJob& j : jobs_) j.crop.reserve(cropFloats);
  }
  int size() const { return count_; }
  bool full() const { return count_ >= static_cast<int>(jobs_.size()); }
  void clear() { head_ = count_ = 0; }
  // The slot a new job is written into; commit with push().
  PasteJob& back() { return jobs_[(head_ + size_t(count_)) % jobs_.size()]; }
  void push() { ++count_; }
  // Swaps the front job into out (out's old buffers go back to the queue) and removes it.
  void popInto(PasteJob& out) {
    std::swap(out, jobs_[head_]);
    head_ = (head_ + 1) % jobs_.size();
    --count_;
  }

 private:
  std::vector<PasteJob> jobs_;
  size_t head_ = 0;
  int count_ = 0;
};

}  // namespace zu::utt
