// The teeth borrow of a session: attach and status, the inline road (run thread, one frame late)
// and the pipelined road (teeth thread between the run thread and the paste thread). A newly
// attached borrow is picked up by the thread that uses the borrow between two frames, so no stage
// is ever inside a borrow that is being freed; the outgoing borrow first finishes the frame it
// still holds, so a replacement never loses a frame.
#include <chrono>
#include <cstring>

#include "session/zu_utt_session.h"
#include "zezezod/zu_zezezod_stream.h"

namespace zu::utt {
namespace {

constexpr auto kRoomWait = std::chrono::milliseconds(2);
constexpr int kStageQueueLimit = 2;
const char* kFlushWithoutPending =
    "flush: the pass held no pending frame while a crop was held — refusing to deliver it uncomposed";

}  // namespace

void Session::attachBorrow(std::unique_ptr<tessera::StreamBorrow> borrow, const std::string& geometryText) {
  std::unique_ptr<tessera::StreamBorrow> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    replaced = std::move(borrow_);  // attached earlier and never picked up: nobody is inside it
    borrow_ = std::move(borrow);
    ++borrowSerial_;
    borrowAttached_ = true;
    teethPipelined_ = settings_.pipelinedPaste;
    geometryText_ = geometryText;
    attachGeneration_ = generation_;
    applied_ = refused_ = 0;
    borrowFailed_ = false;
    borrowText_.clear();
    synthFrames_ = 0;
    synthSum_ = synthMax_ = 0.0;
    if (teethPipelined_ && !teethThread_.joinable() && !stop_) teethThread_ = std::thread([this] { teethLoop(); });
  }
  cv_.notify_all();
}

tessera::StreamBorrow* Session::currentBorrow(bool (Session::*drain)(tessera::StreamBorrow&)) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (borrowSerial_ == inUseSerial_) return inUse_.get();
  }
  // The frame the outgoing borrow holds is finished by it and handed on (its counters no longer
  // count: it is not the latest borrow).
  if (inUse_ != nullptr && heldValid_ && drain != nullptr) (this->*drain)(*inUse_);
  std::unique_ptr<tessera::StreamBorrow> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(inUse_);
    inUse_ = std::move(borrow_);  // the latest attached, however many came since the last frame
    inUseSerial_ = borrowSerial_;
    teethGeneration_ = attachGeneration_;
    heldValid_ = false;
  }
  return inUse_.get();  // the old one is freed here, by the only thread that used it
}

int Session::borrowStats(uint64_t* applied, uint64_t* refused, std::string* text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (applied) *applied = applied_;
  if (refused) *refused = refused_;
  if (text) *text = borrowText_;
  if (!borrowAttached_) return 0;
  return borrowFailed_ ? -1 : 1;
}

bool Session::borrowGeometry(std::string* text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text) *text = borrowAttached_ ? geometryText_ : std::string();
  return borrowAttached_;
}

bool Session::borrowSynthWeight(double* mean, double* max, uint64_t* count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!borrowAttached_ || synthFrames_ == 0) return false;
  if (mean) *mean = synthSum_ / double(synthFrames_);
  if (max) *max = synthMax_;
  if (count) *count = synthFrames_;
  return true;
}

// Under the mutex, and only for the borrow that is still the latest one: a borrow on its way out
// does not mark its successor.
void Session::markBorrowFailed(const std::string& text, bool refusedFrame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (inUseSerial_ != borrowSerial_) return;
  if (refusedFrame) ++refused_;
  borrowText_ = text;
  borrowFailed_ = true;
}

void Session::countApplied(const tessera::StreamBorrow& b) {
  const tessera::SynthStats& s = b.pass().synthStats();
  std::lock_guard<std::mutex> lock(mu_);
  if (inUseSerial_ != borrowSerial_) return;
  ++applied_;
  synthFrames_ = uint64_t(s.frames);
  synthSum_ = s.sum_of_means;
  synthMax_ = s.max;
}

// ---- inline road (run thread)

bool Session::inlineTeeth(const float* crop, int kind, int frame, int seq, const float* kp, double* acc) {
  tessera::StreamBorrow* b = currentBorrow(&Session::drainInline);
  if (b == nullptr) return false;
  if (crop == nullptr) {
    if (!drainInline(*b)) return false;
    return inlineHandOff(nullptr, kind, frame, seq, kp, acc);
  }
  tessera::FrameResult& res = teethResult_;
  bool got = false;
  try {
    got = b->push(crop, kp ? kp : borrowZeros_.data(), &res);
  } catch (const std::exception& e) {
    markBorrowFailed(e.what(), false);
    return false;
  }
  bool committed = true, emitted = false;
  if (got && heldValid_) {
    heldValid_ = false;
    emitted = true;
    if (res.skipped) {
      markBorrowFailed(res.reason, true);
      committed = false;
    } else {
      try {
        tessera::StreamBorrow::writeWindowDelta(held_.crop.data(), crop_, res, b->pass().stamp());
      } catch (const std::exception& e) {
        markBorrowFailed(e.what(), false);
        return false;
      }
      countApplied(*b);
      committed = inlineHandOff(held_.crop.data(), held_.kind, held_.frame, held_.seq, held_.kp, acc);
    }
  }
  held_.fill(crop, cropFloats_, kind, frame, seq, kp, run_.seenGen, 0.0);
  heldValid_ = true;
  return emitted ? committed : true;
}

bool Session::drainInline(tessera::StreamBorrow& b) {
  if (!heldValid_) return true;
  tessera::FrameResult& res = teethResult_;
  bool got = false;
  try {
    got = b.flush(&res);
  } catch (const std::exception& e) {
    markBorrowFailed(e.what(), false);
    return false;
  }
  heldValid_ = false;
  if (!got) {
    markBorrowFailed(kFlushWithoutPending, false);
    return false;
  }
  if (res.skipped) {
    markBorrowFailed(res.reason, true);
    return false;
  }
  try {
    tessera::StreamBorrow::writeWindowDelta(held_.crop.data(), crop_, res, b.pass().stamp());
  } catch (const std::exception& e) {
    markBorrowFailed(e.what(), false);
    return false;
  }
  countApplied(b);
  return inlineHandOff(held_.crop.data(), held_.kind, held_.frame, held_.seq, held_.kp, nullptr);
}

void Session::interruptInlineTeeth() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!borrowAttached_ || teethPipelined_) return;
  }
  heldValid_ = false;  // the held crop is forgotten, not finished
  tessera::StreamBorrow* b = currentBorrow(nullptr);
  if (b == nullptr) return;
  try {
    b->flush(&teethResult_);
  } catch (...) {
    // the flushed frame is discarded either way
  }
}

// ---- pipelined road

bool Session::teethHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc) {
  const double t0 = nowMs();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return false;
    const uint64_t gen = run_.seenGen;
    while (generation_ == gen && teethQueue_.size() >= kStageQueueLimit) {
      cv_.wait_for(lock, kRoomWait);
      if (stop_) return false;
    }
    if (generation_ != gen) return false;
    frameWait_ += nowMs() - t0;
    teethQueue_.back().fill(crop, cropFloats_, kind, frame, seq, kp, gen, t0);
    teethQueue_.push();
  }
  teethCv_.notify_one();
  if (acc) *acc += nowMs() - t0;
  return true;
}

void Session::teethLoop() {
  PasteJob job;
  job.crop.reserve(cropFloats_);
  for (;;) {
    bool current = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      teethCv_.wait(lock, [&] { return teethQueue_.size() > 0 || teethStop_ || stop_; });
      if (teethStop_ || stop_) return;
      teethQueue_.popInto(job);
      current = job.generation == generation_;
    }
    cv_.notify_all();
    if (!current) continue;
    teethStage(job);
    std::lock_guard<std::mutex> lock(mu_);
    ++jobsB_;
  }
}

void Session::teethStage(PasteJob& job) {
  tessera::StreamBorrow* b = currentBorrow(&Session::drainPipelined);
  if (b == nullptr) return;
  tessera::FrameResult& res = teethResult_;
  if (job.generation != teethGeneration_) {
    heldValid_ = false;
    try {
      b->flush(&res);
    } catch (...) {
      // what an old generation left in the pass is discarded
    }
    teethGeneration_ = job.generation;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (borrowFailed_) return;
  }
  if (job.hasCrop) {
    const double t0 = nowMs();
    bool got = false;
    try {
      got = b->push(job.crop.data(), job.kp, &res);
    } catch (const std::exception& e) {
      markBorrowFailed(e.what(), false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stageBSum_ += nowMs() - t0;
    }
    if (got && !emitHeldPipelined(*b, res)) return;
    std::swap(held_, job);  // hold the job; its old buffers come back as the next job's
    heldValid_ = true;
  } else if (drainPipelined(*b)) {
    queuePasteFromTeeth(nullptr, job.kind, job.frame, job.seq, job.kp, job.generation, job.enqueueMs);
  }
}

bool Session::emitHeldPipelined(tessera::StreamBorrow& b, const tessera::FrameResult& r) {
  if (!heldValid_) return true;
  heldValid_ = false;
  if (r.skipped) {
    markBorrowFailed(r.reason, true);
    return false;
  }
  const double t0 = nowMs();
  try {
    tessera::StreamBorrow::writeWindowDelta(held_.crop.data(), crop_, r, b.pass().stamp());
  } catch (const std::exception& e) {
    markBorrowFailed(e.what(), false);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stageBSum_ += nowMs() - t0;
  }
  countApplied(b);
  queuePasteFromTeeth(held_.crop.data(), held_.kind, held_.frame, held_.seq, held_.kp, held_.generation,
                      held_.enqueueMs);
  return true;
}

bool Session::drainPipelined(tessera::StreamBorrow& b) {
  if (!heldValid_) return true;
  tessera::FrameResult& res = teethResult_;
  bool got = false;
  try {
    got = b.flush(&res);
  } catch (const std::exception& e) {
    markBorrowFailed(e.what(), false);
    return false;
  }
  if (got) return emitHeldPipelined(b, res);
  heldValid_ = false;
  queuePasteFromTeeth(held_.crop.data(), held_.kind, held_.frame, held_.seq, held_.kp, held_.generation,
                      held_.enqueueMs);
  return true;
}

bool Session::queuePasteFromTeeth(const float* crop, int kind, int frame, int seq, const float* kp, uint64_t gen,
                                  double enqueueMs) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (generation_ == gen && pasteQueue_.size() >= kStageQueueLimit) {
      if (stop_) return false;
      teethCv_.wait_for(lock, kRoomWait);
    }
    if (stop_ || generation_ != gen) return false;
    pasteQueue_.back().fill(crop, cropFloats_, kind, frame, seq, kp, gen, enqueueMs);
    pasteQueue_.push();
  }
  pasteCv_.notify_one();
  return true;
}

}  // namespace zu::utt
