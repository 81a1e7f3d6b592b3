// Session construction, destruction, the warm-up thread and the calls the host makes.
#include "session/zu_utt_session.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/zu_env.h"
#include "base/zu_log.h"
#include "bundle/zu_drive.h"
#include "bundle/zu_identity.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_members.h"
#include "base/zu_pool.h"
#include "compose/zu_paste.h"
#include "driver/zu_driver.h"
#include "render/zu_renderer.h"
#include "session/zu_utt_report.h"
#include "zezezod/zu_zezezod_stream.h"

namespace zu::utt {
namespace {

// The whole file as little-endian floats, kept only when it holds exactly `want` values.
std::vector<float> readXsTarget(const std::string& motionDir, size_t want) {
  // Opening at the end makes tellg() return the file size.
  std::ifstream f(resolveMember(motionDir, "xs_target.bin"), std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff bytes = f.tellg();
  // For 100 frames the file must hold exactly 100 x 63 x 4 = 25200 bytes. The empty result for any
  // other size makes the session go back to idle without ramps.
  if (bytes < 0 || size_t(bytes) != want * sizeof(float)) return {};
  std::vector<float> v(want);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(bytes));
  if (!f) return {};
  return v;
}

}  // namespace

// The steady clock does not jump when the system time is changed, so differences between two
// readings are valid durations; the value itself is not a time of day.
double Session::nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Initialisation follows the order of the members in the class: settings_ comes before budget_,
// and cropFloats_ before the queues that use it. The threads start last, when every buffer they
// touch exists.
Session::Session(const Borrowed& ctx, const Options& options)
    : manifest_(ctx.manifest),
      identity_(ctx.identity),
      drive_(ctx.drive),
      renderer_(ctx.renderer),
      paste_(ctx.paste),
      cursor_(ctx.cursor),
      ctxThreads_(ctx.threads),
      ctxEp_(ctx.ep),
      nt_(ctx.manifest.NT),
      width_(ctx.manifest.W),
      height_(ctx.manifest.H),
      crop_(ctx.manifest.crop),
      frameBytes_(size_t(ctx.manifest.W) * size_t(ctx.manifest.H) * 3),
      cropFloats_(size_t(ctx.manifest.crop) * size_t(ctx.manifest.crop) * 3),
      settings_(resolveSettings(options, ctx.threads, ctx.manifest.NT)),
      budget_(utt::threadBudget(pool::threads(), ctx.directorThreads, settings_.pipelinedPaste)),
      pasteQueue_(kOutputSlots, cropFloats_),
      teethQueue_(2, cropFloats_) {
  xsTarget_ = readXsTarget(settings_.motionDir, size_t(nt_ > 0 ? nt_ : 0) * kRow);
  ring_.allocate(frameBytes_);
  held_.crop.reserve(cropFloats_);
  borrowZeros_.assign(kRow, 0.0f);
  pushed_.reserve(16000);
  run_.taken.reserve(16000);
  run_.staging.reserve(16000);
  job_.audio.reserve(16000);
  // warmUp gives the engine this same value, so the first job sends an eagerness only if it
  // differs.
  run_.eagerSent = settings_.firstEager;
  zu::log::info("[zu_utt] threads: %s\n", describe(budget_, settings_.pipelinedPaste).c_str());
  if (const char* note = renderer_.directorNote(); note != nullptr && *note != '\0')
    recordRenderFailure("director load", note, false);
  try {
    runThread_ = std::thread([this] { runLoop(); });
    warmThread_ = std::thread([this] { warmUp(); });
    dispatchThread_ = std::thread([this] { dispatchLoop(); });
    if (settings_.pipelinedPaste) pasteThread_ = std::thread([this] { pasteLoop(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a std::thread that is
    // still joinable ends the process. The threads already started must therefore be joined here.
    stopAndJoin();
    throw;
  }
}

// Stops in two steps, with the dispatch thread last: the run thread may be waiting for a job that
// only the dispatch thread can complete.
void Session::stopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a thread which has just checked its condition cannot miss the wake-up
    // below.
    stop_ = true;
    pasteStop_ = true;
    teethStop_ = true;
  }
  stopSeen_ = true;
  cv_.notify_all();
  dcv_.notify_all();
  pasteCv_.notify_all();
  teethCv_.notify_all();
  // joinable() is false for a thread that was never started, such as the paste thread without
  // pipelined paste.
  for (std::thread* t : {&teethThread_, &pasteThread_, &runThread_, &warmThread_})
    if (t->joinable()) t->join();
  {
    std::lock_guard<std::mutex> lock(dmu_);
    job_.stop = true;
  }
  dcv_.notify_all();
  if (dispatchThread_.joinable()) dispatchThread_.join();
}

Session::~Session() {
  stopAndJoin();
  // All threads have been joined, so nothing can still be calling the engine, and the sums below
  // can be read without a lock.
  engine_.reset();
  if (std::getenv("ZU_UTT_STAGE_REPORT") != nullptr) {
    StageFigures f;
    f.pipe = teethPipelined_ ? 1 : 0;
    f.speechRendered = speechRendered_;
    f.jobsB = jobsB_;
    f.jobsC = jobsC_;
    f.delivered = delivered_;
    f.stageASum = stageASum_;
    f.stageAWaitSum = stageAWaitSum_;
    f.stageBSum = stageBSum_;
    f.stageCSum = stageCSum_;
    f.deliverSum = deliverSum_;
    zu::log::info("%s", stageReport(f).c_str());
  }
}

// Builds the engine and the optional chunk renderer, runs each renderer once, then publishes both.
// Until then runLoop sees no engine and opens no utterance.
void Session::warmUp() {
  std::unique_ptr<MotionSource> engine;
  try {
    engine = createMotionSource(settings_.kind, settings_.motionDir, settings_.threads, settings_.ep);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mu_);
    warmupFailed_ = true;
    warmupText_ = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    warmupFailed_ = true;
    warmupText_ = settings_.kind == EngineKind::A2x ? "zu_a2x_create: unknown failure"
                                                     : "zu_motion_create: unknown failure";
  }
  // The waiting threads are woken after a failure too; engine_ stays null and ready() reports the
  // reason.
  if (!engine) {
    cv_.notify_all();
    return;
  }
  // Done before the engine is published, while no other thread can reach it.
  engine->setEager(settings_.firstEager);
  std::unique_ptr<Renderer> chunk;
  try {
    // A steadyKey of "-" turns the chunk renderer off. The stopSeen_ checks skip slow work when
    // the session is already being destroyed.
    if (settings_.steadyKey != "-" && !stopSeen_) {
      chunk = std::make_unique<Renderer>(manifest_, identity_, settings_.steadyKey, ctxThreads_, ctxEp_);
      const std::string frameEp = renderer_.ep();
      const std::string chunkEp = chunk->ep();
      // rfind with position 0 tests for a prefix. A native frame renderer with a chunk renderer on
      // "cpu" drops the chunk; if both are native, or the frame renderer is not, it stays.
      if (frameEp.rfind("coreml-native", 0) == 0 && chunkEp.rfind("coreml-native", 0) != 0) {
        zu::log::info(
            "[zu_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s while the "
            "chunk graph fell back to ep=%s. A chunk that gives up the bundle's own CoreML director costs MORE per "
            "frame than the per-frame path it was meant to amortize, and letting timing choose between two runtimes "
            "makes the delivered pixels depend on scheduling.\n",
            settings_.steadyKey.c_str(), frameEp.c_str(), chunkEp.c_str());
        chunk.reset();
      }
    }
    if (drive_.n > 0 && !stopSeen_) {
      const int si = drive_.si[0];
      const float* xs = drive_.xs.data();
      // The shared renderer can be used here because speech and ramp frames need the engine, which
      // is not published yet.
      renderer_.render(&si, xs, xs, 1);
      if (chunk) chunk->render(&si, xs, xs, 1);
    }
  } catch (const std::exception& e) {
    // A failure here is recorded but not fatal: the engine and any chunk renderer that was built
    // are still published.
    recordRenderFailure("warm-up", e.what(), false);
  } catch (...) {
    recordRenderFailure("warm-up", "unknown failure", false);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both are set under one lock, so the run thread never sees the engine without the chunk
    // renderer that belongs to it.
    chunk_ = std::move(chunk);
    engine_ = std::move(engine);
  }
  cv_.notify_all();
}

// Keeps the latest text and a running count, while the fatal flag stays set once raised. It locks
// mu_ itself, so the caller must not hold it.
void Session::recordRenderFailure(const char* stage, const char* what, bool fatal) {
  std::lock_guard<std::mutex> lock(mu_);
  ++renderFailures_;
  renderFailureText_ = std::string("ep=") + renderer_.ep() + " " + stage + ": " + (what ? what : "unknown failure");
  if (fatal) renderFatal_ = true;
}

int Session::ready(std::string* failure) {
  std::lock_guard<std::mutex> lock(mu_);
  if (warmupFailed_) {
    if (failure) *failure = warmupText_;
    return -1;
  }
  return engine_ ? 1 : 0;
}

// Appends to pushed_, which runLoop takes over with a swap. n must not be negative, because it is
// converted to an unsigned size.
void Session::pushAudio(const int16_t* pcm, int n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No engine will ever take this audio: say so instead of dropping it.
    if (warmupFailed_) throw std::runtime_error("the session's warm-up failed, so no audio is taken: " + warmupText_);
    const size_t at = pushed_.size();
    pushed_.resize(at + size_t(n));
    // The factor is 1/32768, which maps 16-bit samples to about -1 to 1: 16384 becomes 0.5.
    for (int i = 0; i < n; ++i) pushed_[at + size_t(i)] = float(pcm[i]) * 3.0517578e-5f;
    const double now = nowMs();
    lastPushMs_ = now;
    // Only the first push of an utterance sets firstPushMs_, which openUtterance stores as the
    // start time; lastPushMs_ moves with each push and drives the silence timeout.
    if (!hasAudio_) {
      hasAudio_ = true;
      firstPushMs_ = now;
    }
  }
  cv_.notify_all();
}

void Session::endUtterance() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // runLoop takes this flag and the audio under the same lock, so everything pushed before the
    // call still belongs to the utterance being ended.
    endRequest_ = true;
  }
  cv_.notify_all();
}

// Drops what the host has not yet pulled and raises the generation. The run thread notices the
// change on its next pass and does the rest in handleInterrupt.
void Session::interrupt() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // a frame being copied out was pulled before the interrupt: it stays the last one pulled
    cv_.wait(lock, [&] { return !pulling_; });
    pushed_.clear();
    endRequest_ = false;
    hasAudio_ = false;  // the next push is the first of a new utterance
    // Moving the read counter up to the write counter empties the ring without touching the slots.
    // This is why a pull that is still copying must finish first.
    ring_.read = ring_.write;
    pasteQueue_.clear();
    ++generation_;
  }
  cv_.notify_all();
  teethCv_.notify_all();
}

int Session::framesAvailable() {
  std::lock_guard<std::mutex> lock(mu_);
  return ring_.count();
}

Session::Pull Session::pullFrame(uint8_t* out, size_t outSize, FrameInfo* info) {
  // The frame is copied out without the session mutex, so the run and paste threads are not held
  // up for the length of a full-frame copy: the slot stays counted in the ring (no writer can
  // reach it) until the copy is done, and an interrupt waits for it. Pulls take turns.
  std::lock_guard<std::mutex> turn(pullMu_);
  const OutputSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptiness is checked before the buffer size, so an empty ring gives Empty even for a small
    // buffer. TooSmall leaves the frame in the ring for another try.
    if (ring_.count() == 0) return Pull::Empty;
    if (outSize < frameBytes_) return Pull::TooSmall;
    slot = &ring_.readSlot();
    pulling_ = true;
  }
  std::memcpy(out, slot->rgb.data(), frameBytes_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pulling_ = false;
    const OutputSlot& s = *slot;
    if (info) {
      info->serial = s.serial;
      info->kind = s.kind;
      info->frame = s.frame;
      info->seq = s.seq;
    }
    // Remembers the frame the host saw last, from which handleInterrupt starts its ramp or resumes
    // the idle sequence.
    hasLast_ = true;
    lastKind_ = s.kind;
    lastFrame_ = s.frame;
    std::memcpy(lastKp_, s.kp, sizeof lastKp_);
    // Frees the slot for a writer, so it has to come after the copy and after the last read of s.
    ++ring_.read;
    ++stats_.framesPulled;
    if (s.kind == 1) ++stats_.speechFramesPulled;
  }
  // Wakes an interrupt waiting for pulling_ to clear as well as the run thread, which may have
  // been stopped by a full ring.
  cv_.notify_all();
  return Pull::Copied;
}

Stats Session::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s = stats_;
  // The run thread changes the state without holding mu_, so it is read from the atomic rather
  // than from stats_.
  s.state = run_.state.load();
  return s;
}

// The return value is the fatal flag, not success. Either pointer may be null, and a recorded
// failure that was not fatal shows only in the text and the count.
bool Session::renderStatus(std::string* text, uint64_t* failures) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text) *text = renderFailureText_;
  if (failures) *failures = renderFailures_;
  return renderFatal_;
}

}  // namespace zu::utt
