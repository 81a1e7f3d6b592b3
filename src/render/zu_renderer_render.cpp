// The render call, the next-source-frame prediction and the two-slot source-cone ring that a
// prefetch thread fills ahead of need.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/zu_simd.h"
#include "render/zu_renderer_impl.h"

namespace zu {

// Turns a render call into one run of the director and, for a hoisted graph, prepares the next
// source frame meanwhile. render picks the native backend, the hoisted path or the plain batch
// path. On the hoisted path acquire yields a filled ring slot, the predicted next frame is
// requested, and the director runs while the prefetch thread fills the other slot. Slot frames,
// the pending request and the error are guarded by the mutex. P and the prep binding are used
// outside it, yet by one thread at a time, because the render thread makes its own prep run only
// when no request is pending.
int predictNextSource(SourcePrediction& st, int si, int n) {
  const int prev = st.last;
  st.last = si;
  if (n < 2) return si;
  const int delta = si - prev;
  if (prev != n - 1) {
    if (prev >= 0 && (delta == 1 || delta == -1)) st.step = delta;
  } else if (si == 0) {
    st.wrap = true;
    // With two frames a step back from 1 to 0 looks just like a loop, so the direction is set to
    // -1; the prediction is frame 1 either way.
    if (prev == 1) st.step = -1;
  } else if (delta == 1 || delta == -1) {
    st.step = delta;
  }
  // The second modulo keeps the result non-negative: with n = 10, si = 0 and step -1, (-1 % 10 +
  // 10) % 10 gives 9.
  if (st.wrap) return ((si + st.step) % n + n) % n;
  const int next = si + st.step;
  // Bounces off the end: with n = 10, frame 9 and step 1, the guess is 8. step itself turns only
  // once the caller really moves back.
  if (next >= n) return n - 2;
  if (next < 0) return 1;
  return next;
}

const float* Renderer::render(const int* si, const float* ks, const float* kd, int n) {
  Impl& s = *impl_;
  if (n < 1 || n > s.batch) throw std::runtime_error("render: bad n");
  if (s.convBackend) return s.renderConv(si, ks, kd, n);
  const AfterPause::Work work(s.arenaRelease == ArenaRelease::kAfterPause ? s.releaseAfterPause.get() : nullptr);
  // Passes on no n, because buildSession hoists only a graph whose batch is 1.
  if (s.prepSession) return s.renderHoisted(si, ks, kd);
  return s.renderBatch(si, ks, kd, n);
}

void Renderer::Impl::runDirector() {
  const auto t0 = std::chrono::steady_clock::now();
  // The choice of options is what makes the arena shrink after the run. If Run throws, neither the
  // time nor the count is updated.
  session->Run(arenaRelease == ArenaRelease::kAfterEachRun ? releasingRunOptions : runOptions, *binding);
  runMilliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++runCount;
}

void Renderer::Impl::fillLip(int i, const float* kd) {
  if (lipBound) lipContour->contourF32Canvas(kd, lipDelivery.data() + size_t(i) * crop * crop);
}

const float* Renderer::Impl::renderBatch(const int* si, const float* ks, const float* kd, int n) {
  const size_t C2 = size_t(crop) * crop;
  // The bound shapes are fixed, so the whole batch is filled even when n is smaller. With batch 4
  // and n = 2, items 2 and 3 repeat item 1, which the ascending loop has already written.
  for (int i = 0; i < batch; ++i) {
    float* pooledSlice = pooled.data() + size_t(i) * kPooledCount;
    float* kdSlice = kpDriving.data() + size_t(i) * kKpCount;
    float* ksSlice = kpSource.data() + size_t(i) * kKpCount;
    if (i < n) {
      simd::f16ToF32(identity->pooled64(si[i]), pooledSlice, kPooledCount);
      if (featSynth)
        simd::f16ToF32(identity->fsRed(si[i]), fsRed.data() + size_t(i) * kFsRedCount, kFsRedCount);
      else
        simd::f16ToF32(identity->P(si[i]), P.data() + size_t(i) * pCount, pCount);
      std::memcpy(kdSlice, kd + size_t(i) * kKpCount, kKpCount * sizeof(float));
      std::memcpy(ksSlice, ks + size_t(i) * kKpCount, kKpCount * sizeof(float));
      fillLip(i, kd + size_t(i) * kKpCount);
    } else {
      const size_t last = size_t(n - 1);
      std::memcpy(pooledSlice, pooled.data() + last * kPooledCount, kPooledCount * sizeof(float));
      if (featSynth)
        std::memcpy(fsRed.data() + size_t(i) * kFsRedCount, fsRed.data() + last * kFsRedCount, kFsRedCount * sizeof(float));
      else
        std::memcpy(P.data() + size_t(i) * pCount, P.data() + last * pCount, pCount * sizeof(float));
      std::memcpy(kdSlice, kpDriving.data() + last * kKpCount, kKpCount * sizeof(float));
      std::memcpy(ksSlice, kpSource.data() + last * kKpCount, kKpCount * sizeof(float));
      if (lipBound) std::memcpy(lipDelivery.data() + size_t(i) * C2, lipDelivery.data() + last * C2, C2 * sizeof(float));
    }
  }
  runDirector();
  return output.data();
}

const float* Renderer::Impl::renderHoisted(const int* si, const float* ks, const float* kd) {
  const int slot = acquire(si[0]);
  // The slot can change from frame to frame, so the boundary input is bound anew before each run.
  binding->BindInput(boundaryName.c_str(), ring[size_t(slot)]->value);
  simd::f16ToF32(identity->pooled64(si[0]), pooled.data(), kPooledCount);
  std::memcpy(kpDriving.data(), kd, kKpCount * sizeof(float));
  std::memcpy(kpSource.data(), ks, kKpCount * sizeof(float));
  fillLip(0, kd);
  const int target = predictNextSource(prediction, si[0], identity->NT());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Follows acquire, which has marked the slot in use; the request therefore cannot claim the
    // one the director is about to read.
    requestPrefetchL(target);
  }
  runDirector();
  return output.data();
}

void Renderer::Impl::requestPrefetchL(int target) {
  // Only one request is held at a time. A prediction dropped here costs no correctness, since
  // acquire makes or awaits the frame when it is needed.
  if (pendingFrame >= 0 || !error.empty()) return;
  for (const auto& slot : ring)
    if (slot->frame == target) return;
  for (size_t k = 0; k < ring.size(); ++k) {
    if (int(k) == inUseSlot) continue;
    if (ring[k]->frame < 0 || ring[k]->frame != target) {
      // Marking the slot empty before it is refilled keeps acquire from returning half-written
      // data under the old frame number.
      ring[k]->frame = -1;
      pendingFrame = target;
      pendingSlot = int(k);
      cv.notify_one();
      return;
    }
  }
}

int Renderer::Impl::acquire(int si) {
  std::unique_lock<std::mutex> lock(mutex);
  ++acquisitions;
  // The previous director run has returned by now, so both slots may be reused.
  inUseSlot = -1;
  while (error.empty()) {
    for (size_t k = 0; k < ring.size(); ++k)
      if (ring[k]->frame == si) {
        inUseSlot = int(k);
        return int(k);
      }
    if (pendingFrame < 0) {
      int claim = -1;
      for (size_t k = 0; k < ring.size() && claim < 0; ++k)
        if (int(k) != inUseSlot && (ring[k]->frame < 0 || ring[k]->frame != si)) claim = int(k);
      if (claim < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
      ring[size_t(claim)]->frame = -1;
      ++synchronousRuns;
      runPrepL(si, claim, lock);
      // Goes back to the scan, which finds the frame just filled, or leaves the loop if the run
      // set error.
      continue;
    }
    // Waits even when another frame is pending. After a jump from 5 to 40 with 6 under way, this
    // waits for 6 and then runs 40 itself.
    cv.wait(lock);
  }
  throw std::runtime_error("Renderer: the hoisted source cone failed in ORT — " + error);
}

// Enters and returns with the lock held but drops it for the conversion and the run, so the other
// thread can go on meanwhile.
void Renderer::Impl::runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock) {
  RingSlot& target = *ring[size_t(slot)];
  lock.unlock();
  std::string failure;
  try {
    simd::f16ToF32(identity->P(si), P.data(), pCount);
    prepBinding->BindOutput(boundaryName.c_str(), target.value);
    prepSession->Run(Ort::RunOptions{nullptr}, *prepBinding);
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty string stands for success below, so an exception without a message needs a text of
    // its own.
    if (failure.empty()) failure = "unknown failure";
  }
  lock.lock();
  if (!failure.empty()) {
    // The first failure is kept for good, and each later acquire throws it.
    if (error.empty()) error = failure;
  } else {
    // Set last and under the lock: this is what publishes the slot to acquire.
    target.frame = si;
  }
}

void Renderer::Impl::prefetchLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (stop) return;
    while (pendingFrame >= 0) {
      runPrepL(pendingFrame, pendingSlot, lock);
      // Cleared only after the run, because a pending frame is what keeps the render thread off P
      // and the prep binding.
      pendingFrame = -1;
      pendingSlot = -1;
      cv.notify_all();
      if (stop) return;
    }
    cv.wait(lock);
  }
}

void Renderer::Impl::startPrefetch() { prefetchThread = std::thread([this] { prefetchLoop(); }); }

}  // namespace zu
