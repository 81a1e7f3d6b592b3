// The real-time utterance session: pushed speech in, finished full frames out. It borrows a
// bundle context's renderer, compositor, driver cursor and identity, and runs its own threads:
// warm-up (builds the engine once), run (the frame-production state machine), dispatch (the only
// caller of the audio engine), paste (pipelined paste) and teeth (pipelined teeth borrow).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/zu_utt_budget.h"
#include "session/zu_utt_engine.h"
#include "session/zu_utt_rings.h"
#include "session/zu_utt_settings.h"
#include "zezezod/zu_zezezod.h"  // FrameResult

namespace zu {
struct Manifest;
class Identity;
struct Drive;
class Renderer;
class Paste;
class DriverCursor;
namespace tessera {
class StreamBorrow;
}  // namespace tessera
}  // namespace zu

namespace zu::utt {

// What the session borrows from its context; everything must outlive the session.
struct Borrowed {
  const Manifest& manifest;
  const Identity& identity;
  const Drive& drive;
  Renderer& renderer;
  Paste& paste;
  DriverCursor& cursor;
  int threads;
  std::string ep;
  int directorThreads;  // intra-operator threads of the renderer; < 1 unknown
};

struct FrameInfo {
  uint64_t serial = 0;
  int32_t kind = 0;
  int32_t frame = 0;
  int32_t seq = -1;
};

struct Stats {
  uint64_t framesPulled = 0;
  uint64_t speechFramesPulled = 0;
  uint64_t utterances = 0;
  double firstFrameLatencyMs = 0.0;
  double stageAms = 0.0;
  int32_t state = 0;
};

class Session {
 public:
  Session(const Borrowed& ctx, const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 1 ready, 0 warming up, -1 failed (text set to the warm-up failure).
  int ready(std::string* failure);
  // Throws with the warm-up's reason once the warm-up has failed.
  void pushAudio(const int16_t* pcm, int n);
  void endUtterance();
  void interrupt();
  int framesAvailable();
  enum class Pull { Copied, Empty, TooSmall };
  Pull pullFrame(uint8_t* out, size_t outSize, FrameInfo* info);
  Stats stats();
  // Count, latest text, fatal flag.
  bool renderStatus(std::string* text, uint64_t* failures);

  // Teeth borrow (zu_utt_teeth.cpp).
  void attachBorrow(std::unique_ptr<tessera::StreamBorrow> borrow, const std::string& geometryText);
  int borrowStats(uint64_t* applied, uint64_t* refused, std::string* text);
  bool borrowGeometry(std::string* text);
  bool borrowSynthWeight(double* mean, double* max, uint64_t* count);
  const Manifest& manifest() const { return manifest_; }
  const std::vector<float>& xsTarget() const { return xsTarget_; }

  const Settings& settings() const { return settings_; }
  // Items of the first speech render calls, in order (at most kRenderLog), for checking how the
  // chunk renderer groups frames.
  static constexpr int kRenderLog = 64;
  std::vector<int> speechRenderSizes();
  bool pipelinedPaste() const { return settings_.pipelinedPaste; }
  const ThreadBudget& threadBudget() const { return budget_; }

 private:
  // Sets every stop flag, wakes and joins every thread that runs.
  void stopAndJoin();

  // ---- threads
  void warmUp();
  void runLoop();
  void dispatchLoop();
  void pasteLoop();
  void teethLoop();

  // ---- run thread (zu_utt_run.cpp)
  void handleInterrupt();
  bool collectJob();
  void postJob(int eager);
  void openUtterance(double firstPushMs);
  void endOfUtterance();
  void renderSpeech(int n, Renderer* chunk);
  void makeRampFrame();
  bool makeIdleFrame();
  void waitForWork();

  // ---- stages (zu_utt_stages.cpp): a frame on its road to the output ring
  bool enqueue(const float* crop, int kind, int frame, int seq, const float* kp, double* acc);
  bool inlineHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc);
  bool pipelinedHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc);
  // Makes rgb driver frame `frame` with the crop pasted (or the prior walked); the frame's
  // storage is swapped in from the driver cursor rather than copied.
  void composeInto(std::vector<uint8_t>& rgb, const float* crop, int frame);
  void pasteJob(PasteJob& job);
  void recordRenderFailure(const char* stage, const char* what, bool fatal);
  void logRenderCall(int items);

  // ---- teeth (zu_utt_teeth.cpp)
  bool inlineTeeth(const float* crop, int kind, int frame, int seq, const float* kp, double* acc);
  bool drainInline(tessera::StreamBorrow& b);
  bool teethHandOff(const float* crop, int kind, int frame, int seq, const float* kp, double* acc);
  void teethStage(PasteJob& job);
  bool emitHeldPipelined(tessera::StreamBorrow& b, const tessera::FrameResult& r);
  bool drainPipelined(tessera::StreamBorrow& b);
  bool queuePasteFromTeeth(const float* crop, int kind, int frame, int seq, const float* kp, uint64_t gen,
                           double enqueueMs);
  void markBorrowFailed(const std::string& text, bool refusedFrame);
  void countApplied(const tessera::StreamBorrow& b);
  // The borrow the using thread works with: picks up a newly attached one between frames, after
  // drain (null: none) finished the frame the outgoing one holds.
  tessera::StreamBorrow* currentBorrow(bool (Session::*drain)(tessera::StreamBorrow&));
  // Inline road on an interrupt: forgets the held crop and flushes the borrow.
  void interruptInlineTeeth();

  static double nowMs();

  // ---- borrowed context
  const Manifest& manifest_;
  const Identity& identity_;
  const Drive& drive_;
  Renderer& renderer_;
  Paste& paste_;
  DriverCursor& cursor_;
  const int ctxThreads_;
  const std::string ctxEp_;
  const int nt_, width_, height_, crop_;
  const size_t frameBytes_, cropFloats_;

  Settings settings_;
  ThreadBudget budget_;
  std::vector<float> xsTarget_;  // NT x 63, or empty

  // ---- shared state (session mutex)
  std::mutex mu_;
  std::condition_variable cv_;       // session
  std::condition_variable pasteCv_;  // work for the paste thread
  std::condition_variable teethCv_;  // work for the teeth thread, or room freed for it
  bool stop_ = false, pasteStop_ = false, teethStop_ = false;
  std::atomic<bool> stopSeen_{false};
  std::unique_ptr<MotionSource> engine_;  // published by the warm-up
  std::unique_ptr<Renderer> chunk_;       // the steady chunk renderer, published by the warm-up
  bool warmupFailed_ = false;
  std::string warmupText_;
  std::vector<float> pushed_;
  bool endRequest_ = false;
  bool hasAudio_ = false;
  double firstPushMs_ = 0.0, lastPushMs_ = 0.0;
  double uttStartMs_ = 0.0;
  uint64_t generation_ = 0;
  OutputRing ring_;
  bool pulling_ = false;  // a pull is copying the ring's oldest frame out
  std::mutex pullMu_;     // pulls take turns (held outside the session mutex)
  uint64_t serial_ = 0;
  bool hasLast_ = false;
  int32_t lastKind_ = 0, lastFrame_ = 0;
  float lastKp_[kRow] = {};
  Stats stats_;
  bool stageAFirst_ = true;
  uint64_t renderFailures_ = 0;
  std::string renderFailureText_;
  bool renderFatal_ = false;
  JobQueue pasteQueue_;
  JobQueue teethQueue_;
  // stage sums
  double stageASum_ = 0, stageAWaitSum_ = 0, stageBSum_ = 0, stageCSum_ = 0, pasteWallSum_ = 0, deliverSum_ = 0;
  long long speechRendered_ = 0, jobsB_ = 0, jobsC_ = 0, delivered_ = 0;
  int renderLog_[kRenderLog] = {};
  int renderLogCount_ = 0;
  double frameWait_ = 0;  // per-frame wait accumulator of the speech hand-off

  // teeth borrow (session mutex for the fields below, except the held frame)
  std::unique_ptr<tessera::StreamBorrow> borrow_;   // the latest attached borrow
  std::unique_ptr<tessera::StreamBorrow> inUse_;    // the one the using thread works with
  uint64_t borrowSerial_ = 0, inUseSerial_ = 0;      // attach number of each
  bool teethPipelined_ = false;
  bool borrowAttached_ = false;
  bool borrowFailed_ = false;
  uint64_t applied_ = 0, refused_ = 0;
  std::string borrowText_, geometryText_;
  uint64_t teethGeneration_ = 0, attachGeneration_ = 0;
  uint64_t synthFrames_ = 0;
  double synthSum_ = 0.0, synthMax_ = 0.0;
  // held frame (owned by the thread that uses the borrow)
  PasteJob held_;
  bool heldValid_ = false;
  std::vector<float> borrowZeros_;
  tessera::FrameResult teethResult_;

  // ---- dispatch job (dispatch mutex)
  std::mutex dmu_;
  std::condition_variable dcv_;
  struct DispatchJob {
    bool posted = false, done = false, stop = false;
    MotionSource* engine = nullptr;
    std::vector<float> audio;
    bool reset = false;
    int startFrame = 0;
    bool finish = false;
    int eager = 0;
    int pullLimit = 0;
    int idx[kMotionCapacity] = {};
    std::vector<float> xs = std::vector<float>(size_t(kMotionCapacity) * kRow);
    std::vector<float> xd = std::vector<float>(size_t(kMotionCapacity) * kRow);
    int pulled = 0, remaining = 0, total = -1;
    bool failed = false;  // an engine call threw
  } job_;

  // ---- run thread state
  struct RunState {
    std::atomic<int> state{0};  // read by stats()
    int cursor = 0;
    std::vector<float> taken, staging;
    bool inUtt = false, audioEnded = false, resetPending = false, finishSent = false, jobInFlight = false,
         speechRendered = false;
    int speechSeq = 0;
    uint64_t seenGen = 0, jobGen = 0;
    long long pulledTotal = 0, pending = 0, total = -1;
    int hybridLevel = 0;
    int eagerSent = -1;
    int lastSpeechFrame = 0;
    float lastKp[kRow] = {};
    float rampDelta[kRow] = {};
    int rampRemaining = 0, rampTotal = 0;
    MotionRing motion;
    float rampRow[kRow] = {};
  } run_;

  std::thread runThread_, warmThread_, dispatchThread_, pasteThread_, teethThread_;
};

}  // namespace zu::utt
