// The roads of a finished frame to the output ring: the inline hand-off, the pipelined paste
// hand-off and the paste thread (the teeth roads are in zu_utt_teeth.cpp).
#include <chrono>
#include <cstring>

#include "base/zu_pool.h"
#include "bundle/zu_identity.h"
#include "compose/zu_paste.h"
#include "driver/zu_driver.h"
#include "session/zu_utt_session.h"

namespace zu::utt {
namespace {

// Longest sleep before a waiting stage looks again at the stop flag, the generation and the room,
// even if no notification arrives.
constexpr auto kRoomWait = std::chrono::milliseconds(2);
constexpr int kPasteQueueLimit = 8;

}  // namespace

// Picks the road from flags copied under the mutex. The lock must be gone before the dispatch,
// because the roads lock mu_ themselves and std::mutex is not recursive. With a failed borrow
// attached the frame is turned down, not sent on without it.
bool Session::enqueue(const float* crop, int kind, int frame, int seq, const float* kp, double* acc) {
  bool attached = false, pipelinedTeeth = false, failed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attached = borrowAttached_;
    pipelinedTeeth = teethPipelined_;
    failed = borrowFailed_;
  }
  if (!attached) {
    return settings_.pipelinedPaste ? pipelinedHandOff(crop, kind, frame, seq, kp, acc)
                                    : inlineHandOff(crop, kind, frame, seq, kp, acc);
  }
  if (failed) return false;
  return pipelinedTeeth ? teethHandOff(crop, kind, frame, seq, kp, acc) : inlineTeeth(crop, kind, frame, seq, kp, acc);
}

// Runs without mu_. The swap goes into rgb first because the composite then works on that same
// buffer; a null crop skips the composite but still walks the identity for this frame.
void Session::composeInto(std::vector<uint8_t>& rgb, const float* crop, int frame) {
  cursor_.pullSwapAt(frame, rgb);
  if (crop != nullptr) {
    paste_.composite(crop, 255.0f, identity_.M(frame), rgb.data(), width_, height_);
  } else {
    identity_.walkP(frame);
  }
}

// Reserves a slot under the lock, composes into it unlocked, then locks again to publish. The slot
// becomes visible to the ring only when the write position advances, so the slow composition does
// not hold up other users of the mutex.
bool Session::inlineHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc) {
  OutputSlot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return false;
    while (generation_ == run_.seenGen && ring_.full()) {
      cv_.wait_for(lock, kRoomWait);
      if (stop_) return false;
    }
    if (generation_ != run_.seenGen) return false;
    slot = &ring_.writeSlot();
  }
  const double t0 = nowMs();
  composeInto(slot->rgb, crop, frame);
  if (acc) *acc += nowMs() - t0;
  slot->kind = kind;
  slot->frame = frame;
  slot->seq = seq;
  if (kp) std::memcpy(slot->kp, kp, sizeof slot->kp);
  else std::memset(slot->kp, 0, sizeof slot->kp);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The generation may have moved during composition. Leaving here spends no serial and does not
    // advance the ring, so the half-finished slot is simply written over later.
    if (stop_ || generation_ != run_.seenGen) return false;
    slot->serial = serial_++;
    ++ring_.write;
    // The first frame of kind 1 closes the latency measurement that began at uttStartMs_.
    if (kind == 1 && seq == 0) {
      ++stats_.utterances;
      stats_.firstFrameLatencyMs = nowMs() - uttStartMs_;
    }
  }
  cv_.notify_all();
  return true;
}

// True means queued, not delivered: the paste thread still drops the job if the generation changes
// before it is published.
bool Session::pipelinedHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc) {
  const double t0 = nowMs();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return false;
    const uint64_t gen = run_.seenGen;
    while (generation_ == gen && pasteQueue_.size() >= kPasteQueueLimit) {
      cv_.wait_for(lock, kRoomWait);
      if (stop_) return false;
    }
    if (generation_ != gen) return false;
    frameWait_ += nowMs() - t0;
    pasteQueue_.back().fill(crop, cropFloats_, kind, frame, seq, kp, gen, t0);
    pasteQueue_.push();
  }
  pasteCv_.notify_one();
  // Covers the wait for room and the queueing, whereas the inline road adds composition time
  // alone.
  if (acc) *acc += nowMs() - t0;
  return true;
}

// Takes jobs one at a time, so frames reach the ring in queue order. On a stop it returns at once
// and leaves whatever is still queued.
void Session::pasteLoop() {
  pool::capThisThread(budget_.paste);
  PasteJob job;
  job.crop.reserve(cropFloats_);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      pasteCv_.wait(lock, [&] { return pasteQueue_.size() > 0 || pasteStop_ || stop_; });
      if (pasteStop_ || stop_) return;
      pasteQueue_.popInto(job);
      // A job from an older generation is dropped, yet its removal freed a queue place, so the
      // producers must still be woken: the run thread waits on cv_, the teeth thread on teethCv_.
      if (job.generation != generation_) {
        lock.unlock();
        cv_.notify_all();
        teethCv_.notify_all();
        continue;
      }
    }
    cv_.notify_all();
    teethCv_.notify_all();
    const double t0 = nowMs();
    pasteJob(job);
    {
      std::lock_guard<std::mutex> lock(mu_);
      pasteWallSum_ += nowMs() - t0;
      ++jobsC_;
    }
    cv_.notify_all();
    teethCv_.notify_all();
  }
}

// Follows the same reserve, compose and publish steps as inlineHandOff, but compares against the
// generation stamped on the job, as the run thread may have moved on while the job was queued.
void Session::pasteJob(PasteJob& job) {
  OutputSlot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return;
    while (generation_ == job.generation && ring_.full()) {
      cv_.wait_for(lock, kRoomWait);
      if (stop_) return;
    }
    if (generation_ != job.generation) return;
    slot = &ring_.writeSlot();
  }
  const double t0 = nowMs();
  composeInto(slot->rgb, job.hasCrop ? job.crop.data() : nullptr, job.frame);
  const double pasteMs = nowMs() - t0;
  slot->kind = job.kind;
  slot->frame = job.frame;
  slot->seq = job.seq;
  std::memcpy(slot->kp, job.kp, sizeof slot->kp);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Added ahead of the generation check, so the time spent on a frame that is then dropped is
    // counted too.
    stageCSum_ += pasteMs;
    if (stop_ || generation_ != job.generation) return;
    slot->serial = serial_++;
    ++ring_.write;
    // Delivery time runs from the hand-off, queueing included: a job stamped at 1000 ms and
    // published at 1035 ms adds 35.
    if (job.enqueueMs > 0 && job.kind == 1) {
      const double now = nowMs();
      ++delivered_;
      deliverSum_ += now - job.enqueueMs;
      if (job.seq == 0) {
        ++stats_.utterances;
        stats_.firstFrameLatencyMs = now - uttStartMs_;
      }
    }
  }
  cv_.notify_all();
}

}  // namespace zu::utt
