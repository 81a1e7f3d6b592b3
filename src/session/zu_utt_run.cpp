// The run thread: the frame-production state machine (idle, utterance opened, speaking,
// ramping back), speech, ramp and idle frames.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "bundle/zu_drive.h"
#include "render/zu_renderer.h"
#include "session/zu_utt_hybrid.h"
#include "session/zu_utt_session.h"

namespace zu::utt {
namespace {

// Upper bound of one sleep of the run thread. The silence timeout passes without any notification,
// and a finished job is signalled without holding mu_, so the loop must look again by itself.
constexpr auto kWaitStep = std::chrono::milliseconds(2);

}  // namespace

// Each pass takes a snapshot under mu_, feeds the engine through at most one job in flight, then
// produces at most one step of output. A branch that made progress restarts the loop, so stop and
// interrupt are checked again before more work.
void Session::runLoop() {
  RunState& r = run_;
  for (;;) {
    // 1. what the API and the other threads left for us
    bool stop = false, tookEnd = false;
    uint64_t gen = 0;
    double lastPush = 0, firstPush = 0;
    int ringCount = 0, queued = 0;
    MotionSource* engine = nullptr;
    Renderer* chunk = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop = stop_;
      gen = generation_;
      // Audio and an end request waiting after an interrupt were sent after it (the interrupt
      // dropped everything older): leave them until the interrupt is handled, so they open the
      // next utterance instead of being dropped with the old one.
      if (r.state != 3 && gen == r.seenGen) {
        // taken was emptied by the previous pass, so the swap hands the host an empty buffer and
        // both vectors keep their capacity. During a ramp (state 3) audio stays in pushed_ and
        // opens the next utterance afterwards.
        std::swap(r.taken, pushed_);
        pushed_.clear();
        tookEnd = endRequest_;
        endRequest_ = false;
      }
      lastPush = lastPushMs_;
      firstPush = firstPushMs_;
      ringCount = ring_.count();
      engine = engine_.get();
      chunk = chunk_.get();
      if (settings_.pipelinedPaste) queued = pasteQueue_.size();
    }
    if (stop) return;
    if (gen != r.seenGen) {
      // The restart matters: the audio skipped above is only taken once seenGen has caught up with
      // the generation.
      handleInterrupt();
      continue;
    }
    const bool collected = collectJob();
    // 5. audio
    if (!r.taken.empty()) {
      // Audio taken before the warm-up has published the engine is discarded. Clearing hasAudio_
      // lets the next push record a new first-push time.
      if (engine == nullptr) {
        std::lock_guard<std::mutex> lock(mu_);
        hasAudio_ = false;
      } else {
        if (!r.inUtt) openUtterance(firstPush);
        r.staging.insert(r.staging.end(), r.taken.begin(), r.taken.end());
      }
      r.taken.clear();
    }
    // 6. end of audio
    if (r.inUtt && !r.audioEnded) {
      // Audio taken in the same pass has already opened the utterance, so an end request sent
      // right after it applies to it. An end request with no utterance open has no effect.
      if (tookEnd) {
        r.audioEnded = true;
      } else if (settings_.silenceTimeoutMs >= 0 && nowMs() - lastPush >= double(settings_.silenceTimeoutMs)) {
        r.audioEnded = true;
      }
    }
    // 7. drained
    const bool drained = r.finishSent && !r.jobInFlight && r.total >= 0 && r.total <= r.pulledTotal;
    // 8. eagerness
    int eager = settings_.eager;
    // Counts every speech frame still ahead of the host: rows here, rows left in the engine and
    // frames in the ring.
    if (settings_.hybrid) eager = hybridEagerness(r.hybridLevel, r.motion.size() + r.pending + ringCount);
    // 9. chunk size
    const int B = (r.speechRendered && chunk != nullptr) ? chunk->batch() : 0;
    const int frames = r.motion.size();
    // True when the batch is short here but the engine already holds the rest. With a batch of 24,
    // 10 rows here and 14 pending qualify, while 13 pending do not.
    const bool waitForMore = B > 0 && frames < B && B <= frames + r.pending;
    // 10. posting
    if (engine != nullptr && r.inUtt && !r.jobInFlight) {
      // No job is needed when there is no audio to hand over, no unsent finish, no batch to
      // complete, and either at least 8 rows are in stock or the engine is drained.
      const bool idleJob = r.staging.empty() && (!r.audioEnded || r.finishSent) && !waitForMore &&
                           !(frames < 8 && !drained);
      if (!idleJob) {
        postJob(eager);
        if (!settings_.hybrid) {
          std::unique_lock<std::mutex> lock(dmu_);
          // Without hybrid mode the pass waits for the engine's answer, so the rows are usable at
          // once. stopSeen_ ends the wait at shutdown; in hybrid mode a later pass collects the
          // job.
          dcv_.wait(lock, [&] { return job_.done || stopSeen_.load(); });
          lock.unlock();
          collectJob();
        }
      }
    }
    // 11. production
    const int nowFrames = r.motion.size();
    if (r.state == 3) {
      if (r.rampRemaining > 0 && ringCount < kOutputSlots) {
        makeRampFrame();
        // ringCount and queued are the values from the top of the pass, so this idle frame follows
        // the last ramp frame only if nothing was waiting then.
        if (r.state == 0 && ringCount + queued == 0) makeIdleFrame();
        continue;
      }
    } else if (r.inUtt && nowFrames > 0 && ringCount < kOutputSlots) {
      r.state = 2;
      int n = 1;
      bool hold = false;
      if (B > 0) {
        if (nowFrames < B) {
          // Holding pays only while a job is in flight that can bring the missing rows; otherwise
          // the rows are rendered one at a time.
          if (B <= nowFrames + r.pending && r.jobInFlight) hold = true;
          else n = 1;
        } else {
          n = B;
        }
      }
      if (!hold) {
        renderSpeech(n, chunk);
        continue;
      }
    } else if (r.inUtt && nowFrames == 0 && drained) {
      // Drained means the finish was sent, no job is in flight and the known total has been
      // pulled. With no rows left either, every frame of the utterance has been handed on.
      endOfUtterance();
      continue;
    } else if (r.state == 0 && ringCount + queued == 0) {
      // Idle frames are made only when nothing is waiting for the host, so speech does not queue
      // up behind a stock of them.
      if (makeIdleFrame()) continue;
    }
    // 12. wait
    if (!collected) waitForWork();
  }
}

// Checks for work again under mu_, because a push, end request or interrupt may have arrived since
// the snapshot; sleeping then would delay it by a wait step.
void Session::waitForWork() {
  std::unique_lock<std::mutex> lock(mu_);
  // A ramp ignores waiting audio and end requests, since runLoop leaves them alone in state 3.
  // Counting them as work here would make the loop spin while the ring is full.
  const bool wait = run_.state == 3 ? (!stop_ && generation_ == run_.seenGen)
                                    : (pushed_.empty() && !endRequest_ && !stop_ && generation_ == run_.seenGen);
  if (wait) cv_.wait_for(lock, kWaitStep);
}

// Resets the per-utterance counters before any job is posted. total = -1 means unknown and keeps
// the utterance from counting as drained; resetPending makes the next postJob carry the engine
// reset.
void Session::openUtterance(double firstPushMs) {
  RunState& r = run_;
  r.inUtt = true;
  r.audioEnded = false;
  r.resetPending = true;
  r.finishSent = false;
  r.speechRendered = false;
  r.speechSeq = 0;
  r.motion.clear();
  r.pulledTotal = 0;
  r.pending = 0;
  r.total = -1;
  r.hybridLevel = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uttStartMs_ = firstPushMs;
  }
  if (r.state == 0) r.state = 1;
}

// Hands one job to dispatchLoop. Call it only with no job in flight, because the single job_ slot
// also carries the results back.
void Session::postJob(int eager) {
  RunState& r = run_;
  {
    std::lock_guard<std::mutex> lock(dmu_);
    job_.engine = engine_.get();  // published before the run thread saw it; never replaced
    std::swap(job_.audio, r.staging);
    job_.reset = r.resetPending;
    // A non-negative onsetFrame replaces the running cursor as the start frame, but only for the
    // job that resets the engine.
    if (r.resetPending && settings_.onsetFrame >= 0) r.cursor = settings_.onsetFrame;
    job_.startFrame = r.cursor;
    job_.finish = r.audioEnded && !r.finishSent;
    // Zero tells dispatchLoop to leave the eagerness alone. If 2 was sent last, asking for 2 sends
    // 0 and asking for 3 sends 3.
    job_.eager = eager != r.eagerSent ? eager : 0;
    // Free room in the motion ring: with 10 rows held, 22 may be pulled. Rows can only be consumed
    // before the job is collected, so append() never has to cut the result short.
    job_.pullLimit = kMotionCapacity - r.motion.size();
    job_.posted = true;
    job_.done = false;
  }
  // The swap left the previous job's buffer here; clearing it keeps the capacity for the next
  // audio.
  r.staging.clear();
  r.finishSent = r.finishSent || r.audioEnded;
  r.jobInFlight = true;
  r.resetPending = false;
  r.jobGen = r.seenGen;
  r.eagerSent = eager;
  dcv_.notify_all();
}

// Returns true once per finished job. runLoop then skips its wait, because the new rows may have
// made more work possible.
bool Session::collectJob() {
  RunState& r = run_;
  std::lock_guard<std::mutex> lock(dmu_);
  if (!r.jobInFlight || !job_.done) return false;
  job_.done = false;
  r.jobInFlight = false;
  // A job posted before an interrupt is still collected, to free the slot, but its rows and totals
  // belong to the dropped utterance and are discarded.
  if (r.jobGen == r.seenGen) {
    r.motion.append(job_.idx, job_.xs.data(), job_.xd.data(), job_.pulled);
    r.pulledTotal += job_.pulled;
    r.pending = job_.remaining;
    r.total = job_.total;
    // an engine that fails after the end of the audio gives no more frames: the utterance ends
    // with what it has rather than waiting for a total that never comes
    if (job_.failed && r.finishSent) {
      r.pending = 0;
      r.total = r.pulledTotal;
    }
  }
  return true;
}

// Copies the job out under dmu_, calls the engine without the lock, then stores the results under
// the lock again. A slow engine call therefore does not block the run thread in collectJob.
void Session::dispatchLoop() {
  std::vector<float> audio;
  audio.reserve(16000);
  int idx[kMotionCapacity];
  std::vector<float> xs(size_t(kMotionCapacity) * kRow), xd(size_t(kMotionCapacity) * kRow);
  for (;;) {
    MotionSource* engine = nullptr;
    bool reset = false, finish = false;
    int start = 0, eager = 0, limit = 0;
    {
      std::unique_lock<std::mutex> lock(dmu_);
      dcv_.wait(lock, [&] { return job_.posted || job_.stop; });
      if (job_.stop) return;
      job_.posted = false;
      engine = job_.engine;
      std::swap(audio, job_.audio);
      reset = job_.reset;
      finish = job_.finish;
      job_.reset = job_.finish = false;
      start = job_.startFrame;
      eager = job_.eager;
      limit = job_.pullLimit;
    }
    // An engine call that fails is the engine's concern: like its C entry, it then simply
    // does nothing (audio after the end of an utterance, for instance, is refused by the engine).
    int avail = 0, pulled = 0, total = -1;
    bool failed = false;
    try {
      // The order is fixed: the reset comes before the new utterance's audio, and finish comes
      // after the last of it. Each call has its own try block, so a failure does not skip the
      // steps that follow.
      if (reset) engine->reset(start, 1, 1);
    } catch (...) {
    }
    try {
      if (eager != 0) engine->setEager(eager);
    } catch (...) {
    }
    try {
      if (!audio.empty()) engine->push(audio.data(), int(audio.size()));
    } catch (...) {
    }
    try {
      if (finish) engine->finish();
    } catch (...) {
      failed = true;
    }
    try {
      avail = std::max(0, engine->avail());
      // limit never exceeds kMotionCapacity, which is also the size of the local arrays. With 40
      // rows available and a limit of 22, 22 are pulled and 18 are reported as remaining.
      pulled = (limit >= 1 && avail >= 1) ? std::max(0, engine->pull(idx, xs.data(), xd.data(), std::min(limit, avail))) : 0;
    } catch (const NonFiniteRows& e) {
      // Rows the engine cannot vouch for are not rendered; the host sees why in the render status.
      recordRenderFailure("render", e.what(), true);
      pulled = 0;
      failed = true;
    } catch (...) {
      pulled = 0;
      failed = true;
    }
    try {
      // If this throws, total stays -1 and the utterance is not taken as drained, unless
      // collectJob settles the total after a failure.
      total = engine->total();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(dmu_);
      job_.done = true;
      job_.pulled = pulled;
      std::memcpy(job_.idx, idx, size_t(std::max(pulled, 0)) * sizeof(int));
      std::memcpy(job_.xs.data(), xs.data(), size_t(std::max(pulled, 0)) * kRow * sizeof(float));
      std::memcpy(job_.xd.data(), xd.data(), size_t(std::max(pulled, 0)) * kRow * sizeof(float));
      job_.remaining = avail - pulled;
      job_.total = total;
      job_.failed = failed;
    }
    // The run thread may be sleeping in waitForWork on cv_ or waiting for this very job on dcv_,
    // so both are notified.
    cv_.notify_all();
    dcv_.notify_all();
    audio.clear();
  }
}

// Drops the utterance and chooses how to go on from the last frame the host pulled, since frames
// left in the ring were never seen. A job in flight is not cancelled; collectJob discards it by
// its generation.
void Session::handleInterrupt() {
  RunState& r = run_;
  bool hasLast = false;
  int lastKind = 0, lastFrame = 0;
  float lastKp[kRow];
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.seenGen = generation_;
    hasLast = hasLast_;
    lastKind = lastKind_;
    lastFrame = lastFrame_;
    std::memcpy(lastKp, lastKp_, sizeof lastKp);
    if (pushed_.empty()) hasAudio_ = false;  // audio pushed after the interrupt keeps its first-push time
  }
  interruptInlineTeeth();
  r.inUtt = r.audioEnded = r.resetPending = r.finishSent = r.speechRendered = false;
  r.speechSeq = 0;
  r.motion.clear();
  r.staging.clear();
  r.pulledTotal = 0;
  r.pending = 0;
  r.total = -1;
  r.hybridLevel = 0;
  if (hasLast && (lastKind == 1 || lastKind == 2) && !xsTarget_.empty()) {
    // The cursor wraps at the end of the drive: with nt_ = 100, frame 99 is followed by 0.
    r.cursor = nt_ > 0 ? (lastFrame + 1) % nt_ : 0;
    const float* base = xsTarget_.data() + size_t(lastFrame) * kRow;
    // The offset between the keypoints last shown and the target row of that frame; makeRampFrame
    // fades it out.
    for (int j = 0; j < kRow; ++j) r.rampDelta[j] = lastKp[j] - base[j];
    r.rampRemaining = r.rampTotal = settings_.interruptRampFrames;
    r.state = 3;
  } else {
    // After an idle frame there is no offset to fade, so the idle sequence continues right after
    // the frame last pulled.
    if (hasLast && lastKind == 0) r.cursor = nt_ > 0 ? (lastFrame + 1) % nt_ : 0;
    r.state = 0;
  }
}

// Unlike an interrupt, this keeps the frames already queued, so the ramp starts from the last
// frame rendered rather than the last one pulled. Without rendered speech or target rows it goes
// straight to idle.
void Session::endOfUtterance() {
  RunState& r = run_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hasAudio_ = false;
  }
  r.inUtt = false;
  if (r.speechRendered && !xsTarget_.empty()) {
    r.cursor = nt_ > 0 ? (r.lastSpeechFrame + 1) % nt_ : 0;
    const float* base = xsTarget_.data() + size_t(r.lastSpeechFrame) * kRow;
    for (int j = 0; j < kRow; ++j) r.rampDelta[j] = r.lastKp[j] - base[j];
    r.rampRemaining = r.rampTotal = settings_.endRampFrames;
    r.state = 3;
  } else {
    r.state = 0;
  }
}

// Renders up to n rows from the head of the motion ring. A row is consumed only after enqueue
// accepts its frame, so a failed render or a refused hand-off leaves it in place for a later pass.
void Session::renderSpeech(int n, Renderer* chunk) {
  RunState& r = run_;
  const int count = std::min(n, r.motion.size());
  if (count <= 0) return;
  const float* crops = nullptr;
  double perFrameMs = 0.0;
  if (count > 1 && chunk != nullptr && chunk->batch() >= count) {
    const double t0 = nowMs();
    try {
      crops = chunk->render(r.motion.idx(), r.motion.xs(), r.motion.xd(), count);
      // The batch time is shared out evenly: 48 ms for 24 frames counts as 2 ms each.
      perFrameMs = (nowMs() - t0) / count;
      logRenderCall(count);
    } catch (const std::exception& e) {
      recordRenderFailure("b24 chunk", e.what(), false);
      // A failed batch is not fatal: with crops null the loop below renders the same rows one at a
      // time.
      crops = nullptr;
    } catch (...) {
      recordRenderFailure("b24 chunk", "unknown failure", false);
      crops = nullptr;
    }
  }
  for (int k = 0; k < count; ++k) {
    // The head is read each time because consume() moves it on; k only indexes the batch's crops.
    const int frame = *r.motion.idx();
    const float* xd = r.motion.xd();
    const float* crop = nullptr;
    double acc = 0.0;
    if (crops != nullptr) {
      crop = crops + size_t(k) * cropFloats_;
      acc = perFrameMs;
    } else {
      const double t0 = nowMs();
      try {
        crop = renderer_.render(r.motion.idx(), r.motion.xs(), xd, 1);
        logRenderCall(1);
      } catch (const std::exception& e) {
        recordRenderFailure("render", e.what(), true);
        return;
      } catch (...) {
        recordRenderFailure("render", "unknown failure", true);
        return;
      }
      acc = nowMs() - t0;
    }
    r.cursor = frame;
    r.lastSpeechFrame = frame;
    std::memcpy(r.lastKp, xd, sizeof r.lastKp);
    frameWait_ = 0.0;
    if (!enqueue(crop, 1, frame, r.speechSeq, xd, &acc)) return;
    ++r.speechSeq;
    r.motion.consume();
    r.speechRendered = true;
    std::lock_guard<std::mutex> lock(mu_);
    ++speechRendered_;
    stageASum_ += acc;
    stageAWaitSum_ += frameWait_;
    // The first sample is taken as it is, later ones by a tenth: from 10 ms, a 20 ms frame moves
    // the average to 11 ms.
    stats_.stageAms = stageAFirst_ ? acc : 0.9 * stats_.stageAms + 0.1 * acc;
    stageAFirst_ = false;
  }
  r.cursor = nt_ > 0 ? (r.cursor + 1) % nt_ : 0;
}

void Session::logRenderCall(int items) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recording stops when the log is full, so it keeps the first calls. Calls that threw are not
  // logged.
  if (renderLogCount_ < kRenderLog) renderLog_[renderLogCount_++] = items;
}

std::vector<int> Session::speechRenderSizes() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<int>(renderLog_, renderLog_ + renderLogCount_);
}

// Makes one frame of the way back to the target motion, with the saved offset shrinking linearly
// to zero.
void Session::makeRampFrame() {
  RunState& r = run_;
  const int k = r.rampTotal - r.rampRemaining + 1;
  // With rampTotal = 4 the weights are 0.75, 0.5, 0.25 and 0, so the last ramp frame lies exactly
  // on the target row.
  const float w = 1.0f - float(k) / float(r.rampTotal);
  const float* base = xsTarget_.data() + size_t(r.cursor) * kRow;
  for (int j = 0; j < kRow; ++j) r.rampRow[j] = base[j] + w * r.rampDelta[j];
  const int frame = r.cursor;
  const float* crop = nullptr;
  try {
    crop = renderer_.render(&frame, base, r.rampRow, 1);
  } catch (const std::exception& e) {
    recordRenderFailure("ramp", e.what(), true);
  } catch (...) {
    recordRenderFailure("ramp", "unknown failure", true);
  }
  std::memcpy(r.lastKp, r.rampRow, sizeof r.lastKp);
  r.lastSpeechFrame = frame;
  // A refused hand-off returns before the ramp advances, so the same frame is tried again. A
  // failed render skips the frame but still advances, so the ramp always comes to an end.
  if (crop != nullptr && !enqueue(crop, 2, frame, -1, r.rampRow, nullptr)) return;
  r.cursor = nt_ > 0 ? (r.cursor + 1) % nt_ : 0;
  if (--r.rampRemaining <= 0) r.state = 0;
}

bool Session::makeIdleFrame() {
  RunState& r = run_;
  {
    // with a teeth borrow: nothing while it has failed (the hand-off drains the held frame first)
    std::lock_guard<std::mutex> lock(mu_);
    if (borrowAttached_ && borrowFailed_) return false;
  }
  // An idle frame has no crop, no keypoints and no sequence number. On refusal the cursor stays,
  // so no drive frame is skipped.
  if (!enqueue(nullptr, 0, r.cursor, -1, nullptr, nullptr)) return false;
  r.cursor = nt_ > 0 ? (r.cursor + 1) % nt_ : 0;
  return true;
}

}  // namespace zu::utt
