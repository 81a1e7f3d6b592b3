// A window of per-frame rows that starts at a movable first-held frame: the front can be
// released once enough rows are no longer needed, without moving frame numbers.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zu::a2x {

// Buffers above this capacity are freed on reset; smaller ones are only cleared.
constexpr size_t kReleaseBytes = 16u << 20;

inline std::runtime_error behindWindow(const char* what) {
  return std::runtime_error(std::string("stream read behind the retained window (") + what + ")");
}

// Leaves elements that a container grows by without a value uninitialised (a value given
// explicitly is still written), so rows that are about to be overwritten are not zeroed first.
template <typename T>
struct GrowUninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = GrowUninitialised<U>;
  };
  GrowUninitialised() = default;
  template <typename U>
  GrowUninitialised(const GrowUninitialised<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Released rows stay in place until they outnumber the held ones, so a release moves memory
// at most once per doubling (amortised constant per frame) and the buffer stays within twice
// what is held.
class FrameRows {
 public:
  explicit FrameRows(size_t width = 1) : width_(width) {}
  void setWidth(size_t width) { width_ = width; }
  size_t width() const { return width_; }
  int first() const { return first_; }
  int end() const { return first_ + static_cast<int>(data_.size() / width_ - skip_); }

  // Row of frame f; what names the reader when f has been released already.
  float* row(int f, const char* what) {
    if (f < first_) throw behindWindow(what);
    if (f >= end()) throw std::runtime_error(std::string("frame ") + std::to_string(f) + " not computed (" + what + ")");
    return data_.data() + (skip_ + static_cast<size_t>(f - first_)) * width_;
  }
  // Makes frames up to f (exclusive) addressable, new rows zeroed.
  void extendTo(int f) {
    if (f > end()) data_.resize((skip_ + static_cast<size_t>(f - first_)) * width_, 0.0f);
  }
  // The same with the new rows left unwritten, for a caller that fills all of them next.
  void extendUnfilledTo(int f) {
    if (f > end()) data_.resize((skip_ + static_cast<size_t>(f - first_)) * width_);
  }
  // Releases the rows before f when at least `hysteresis` of them can go.
  void releaseBefore(int f, int hysteresis) {
    if (f > end()) f = end();
    if (f - first_ < hysteresis) return;
    skip_ += static_cast<size_t>(f - first_);
    first_ = f;
    const size_t held = data_.size() / width_ - skip_;
    if (skip_ > held) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(skip_ * width_));
      skip_ = 0;
    }
  }
  void reset() {
    if (data_.capacity() * sizeof(float) > kReleaseBytes) {
      std::vector<float, GrowUninitialised<float>>().swap(data_);
    } else {
      data_.clear();
    }
    first_ = 0;
    skip_ = 0;
  }

 private:
  size_t width_;
  int first_ = 0;
  size_t skip_ = 0;  // released rows still at the front of data_
  std::vector<float, GrowUninitialised<float>> data_;
};

}  // namespace zu::a2x
