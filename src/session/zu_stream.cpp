#include "session/zu_stream.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/zu_log.h"

namespace zu::stream {
namespace {

// Four crops between the render thread (producer) and the calling thread (consumer). Slot n mod 4
// holds crop n; the producer writes a slot only while fewer than four crops wait, so it never
// touches the slot being pasted.
class CropRing {
 public:
  explicit CropRing(size_t cropFloats) : cropFloats_(cropFloats), crops_(size_t(kCropRing) * cropFloats) {}

  // Producer: waits for a free slot and copies crop into it. False when the consumer has stopped.
  bool put(const float* crop) {
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [&] { return produced_ - consumed_ < kCropRing || stopped_; });
    if (stopped_) return false;
    const long slot = produced_;
    lock.unlock();  // the slot is the producer's alone until produced_ moves past it
    std::copy(crop, crop + cropFloats_, slotData(slot));
    lock.lock();
    ++produced_;
    data_.notify_one();
    return true;
  }
  // Producer: no more crops; renderFailed when the last one could not be made.
  void finish(bool renderFailed) {
    std::lock_guard<std::mutex> lock(mutex_);
    renderFailed_ = renderFailed;
    done_ = true;
    data_.notify_one();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // Consumer: the next crop, or null once the producer has finished and every crop it made has
  // been taken. The crop stays put until release().
  const float* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    data_.wait(lock, [&] { return produced_ > consumed_ || done_; });
    return produced_ > consumed_ ? slotData(consumed_) : nullptr;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++consumed_;
    space_.notify_one();
  }
  // Consumer: no more crops are wanted; wakes a waiting producer.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    space_.notify_one();
  }
  bool renderFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return renderFailed_;
  }

 private:
  float* slotData(long n) { return crops_.data() + size_t(n % kCropRing) * cropFloats_; }

  const size_t cropFloats_;
  std::vector<float> crops_;
  std::mutex mutex_;
  std::condition_variable space_, data_;
  long produced_ = 0, consumed_ = 0;
  bool done_ = false, renderFailed_ = false, stopped_ = false;
};

void renderAll(const KeypointPlan& plan, StreamStages& stages, CropRing& ring) {
  bool failed = false;
  try {
    for (int u = 0; u < plan.frames() && !ring.stopped(); ++u) {
      const float* crop = stages.render(plan.driverFrame[size_t(u)], plan.target(u), plan.drivenRow(u));
      if (crop == nullptr) {
        failed = true;
        break;
      }
      if (!ring.put(crop)) break;
    }
  } catch (const std::exception& e) {
    zu::log::warn("[zu] stream render thread: %s\n", e.what());
    failed = true;
  } catch (...) {
    failed = true;
  }
  ring.finish(failed);
}

// The render thread of one run; stopped and joined on every way out of the run.
class RenderThread {
 public:
  RenderThread(const KeypointPlan& plan, StreamStages& stages, CropRing& ring)
      : ring_(ring), thread_([&plan, &stages, &ring] { renderAll(plan, stages, ring); }) {}
  ~RenderThread() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    ring_.stop();
    thread_.join();
  }

 private:
  CropRing& ring_;
  std::thread thread_;
};

}  // namespace

int runStream(const KeypointPlan& plan, StreamStages& stages) {
  const int frames = plan.frames();
  if (frames < 1) return 0;
  const int side = stages.cropSide();
  CropRing ring(size_t(side) * size_t(side) * 3);
  std::vector<uint8_t> frame(stages.frameBytes());

  int delivered = 0;
  bool pasteFailed = false;
  {
    RenderThread renderer(plan, stages, ring);
    for (int u = 0; u < frames; ++u) {
      const float* crop = ring.take();
      if (crop == nullptr) break;  // the render thread failed before this frame
      if (!stages.paste(plan.driverFrame[size_t(u)], crop, frame.data())) {
        pasteFailed = true;
        break;
      }
      ring.release();
      stages.deliver(u, frame.data());
      ++delivered;
    }
    renderer.join();
  }
  if (pasteFailed || ring.renderFailed() || delivered < frames) {
    const std::string why = stages.failure();
    throw std::runtime_error(why.empty() ? "render/paste failed" : "render/paste failed: " + why);
  }
  return delivered;
}

}  // namespace zu::stream
