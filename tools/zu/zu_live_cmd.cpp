// zu live: the real-time session driven as a host would drive it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zu/zu.h"
#include "zu_args.h"
#include "zu_audio_in.h"
#include "zu_commands.h"
#include "zu_live_clip.h"
#include "zu_live_pace.h"
#include "zu_mp4_writer.h"
#include "zu_output_path.h"
#include "zu_pending_file.h"
#include "zu_png.h"

namespace zu::tool {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFps = 25;
// 320 samples, so two packets make up the audio of one video frame.
constexpr int kPacketSamples = kSpeechRate / 50;  // 20 ms
constexpr int kFrameSamples = kSpeechRate / kFps;  // 640
constexpr double kWarmUpLimitSeconds = 300;
constexpr int kTrailingIdleFrames = 5;
constexpr double kDrainLimitSeconds = 30;  // after the speech ends, the session must be idle again

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Destroys the context on every way out of run(), exceptions included. It must outlive the session
// created from it.
struct ContextOwner {
  zu_ctx* ctx;
  ~ContextOwner() { zu_destroy(ctx); }
};
struct SessionOwner {
  zu_utt* s;
  ~SessionOwner() { zu_utt_destroy(s); }
};

const char* stateName(int state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "opened";
    case 2: return "speaking";
    case 3: return "ramping";
    default: return "?";
  }
}

// True only for a regular file or a link to one; a directory of that name does not count.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The session's speech encoder: $W2V_ONNX, else the engine directory's own w2v8.onnx.
void chooseSpeechEncoder(const std::string& engine) {
  const char* set = std::getenv("W2V_ONNX");
  // A variable that is set but empty counts as unset, so the engine's own encoder is still tried.
  if (set != nullptr && *set) return;
  const std::string beside = engine + "/w2v8.onnx";
  if (fileExists(beside)) {
    ::setenv("W2V_ONNX", beside.c_str(), 1);
    std::fprintf(stderr, "zu live: speech encoder %s (W2V_ONNX was not set)\n", beside.c_str());
  }
}

// The file name of the still of clip frame f, with its leading slash.
std::string stillName(int f) {
  char name[64];
  std::snprintf(name, sizeof name, "/talk_%04d.png", f);
  return name;
}

// Both figures stay -1 until they are measured, so a -1 in the summary means there was no
// measurement.
struct UtteranceRecord {
  double pushToPullMs = -1;    // first push of its audio to the pull of its first speech frame
  double sessionLatencyMs = -1;  // the session's figure: first push to commit of the first frame
};

// One live run from checks to summary. run() validates the job, creates context and session, waits
// for the warm-up and enters loop(), which pushes audio and calls tick(). A pulled frame goes
// through deliver(), which counts it, finds its sound and writes it to the clip and the stills.
// Everything happens on the calling thread, so the counters need no lock.
class LiveRun {
 public:
  explicit LiveRun(const LiveJob& job) : job_(job) {}

  void run() {
    requireDirector(job_.bundle, job_.director.model);
    // A missing directory, a device or an output landing on an input fails before any work.
    const std::vector<std::string> inputs{job_.audio, job_.bundle, job_.engine};
    if (!job_.out.empty()) {
      refuseOutputOverInputs(job_.out, inputs);
      // The probe leaves scope at once without a commit; it is there so that an output that cannot
      // be created fails now and not after the warm-up.
      PendingFile probe(job_.out);
    }
    for (int f : job_.pngFrames) refuseOutputOverInputs(job_.pngDir + stillName(f), inputs);
    if (!job_.pngDir.empty()) PendingFile probe(job_.pngDir + "/talk_0000.png");
    requireNamedSteadyModel();
    speech_ = readSpeech(job_.audio, SampleKind::S16);
    // The end itself is outside: with 2.000 s of speech, 1.999 is accepted and 2.0 is refused.
    for (double t : job_.interruptAt)
      if (t >= speech_.seconds()) {
        char buf[160];
        // %g keeps a huge time short ("1e+308"); times within a day read as seconds with three decimals.
        std::snprintf(buf, sizeof buf, t < 86400 ? "--interrupt-at %.3f is not within the %.3f s of speech"
                                                 : "--interrupt-at %g is not within the %.3f s of speech",
                      t, speech_.seconds());
        throw UsageError(buf);
      }
    chooseSpeechEncoder(job_.engine);
    // The stage report counts the paste thread's jobs: asked for only when the paste is pipelined.
    const char* pipelined = std::getenv("ZU_UTT_PIPELINE_PASTE");
    if (std::getenv("ZU_UTT_STAGE_REPORT") == nullptr && pipelined != nullptr && std::atoi(pipelined) != 0)
      ::setenv("ZU_UTT_STAGE_REPORT", "1", 1);

    ContextOwner ctx{zu_create(job_.bundle.c_str(), job_.director.model.c_str(), job_.threads,
                                    job_.director.ep.c_str())};
    if (ctx.ctx == nullptr) throw std::runtime_error(zu_last_error());
    W_ = zu_width(ctx.ctx), H_ = zu_height(ctx.ctx);
    // Packed RGB, 3 bytes a pixel with no row padding; the clip writer and the PNG writer read the
    // same buffer.
    frame_.resize(size_t(W_) * H_ * 3);
    zu_utt_opts opts{};
    opts.motion_dir = job_.engine.c_str();
    opts.threads = job_.threads;
    // Null asks for the session's default, while "-" is handed on as it stands to ask for none.
    opts.steady_model = job_.steadyModel.empty() ? nullptr : job_.steadyModel.c_str();
    {
      // The inner block ends the session before the context goes, and before s_ is cleared.
      SessionOwner session{zu_utt_create(ctx.ctx, &opts)};
      if (session.s == nullptr) throw std::runtime_error(zu_utt_last_error());
      s_ = session.s;
      waitReady();
      requireSteadyModelLoaded();
      // The clip is opened only after the warm-up, so no encoder is set up for a session that
      // cannot run.
      if (!job_.out.empty())
        clip_ = std::make_unique<Mp4Writer>(job_.out, Mp4Format{W_, H_, kFps, PixelLayout::Rgb24, true});
      loop();
      // Finished before the summary, so its "wrote" line is printed only for a complete file.
      if (clip_) clip_->finish();
      printSummary();
      // Flushed here so that the summary comes out ahead of what the session prints while it is
      // destroyed.
      std::fflush(stdout);
    }  // the session's destructor prints its stage report
    s_ = nullptr;
  }

 private:
  bool steadyModelNamed() const { return !job_.steadyModel.empty() && job_.steadyModel != "-"; }

  // A chunk director the user named must exist in the bundle; the session would otherwise only
  // mention it among its render failures.
  void requireNamedSteadyModel() const {
    if (!steadyModelNamed()) return;
    const std::string member = "model_" + job_.steadyModel + ".onnx";
    char path[4096];
    if (zu_bundle_resolve_member(job_.bundle.c_str(), member.c_str(), path, sizeof path) != 1)
      throw std::runtime_error("--steady-model " + job_.steadyModel + ": the bundle " + job_.bundle + " has no " +
                               member);
  }

  // ... and it must load: a warm-up failure of the session is then the end of the run.
  void requireSteadyModelLoaded() const {
    if (!steadyModelNamed()) return;
    char text[1024] = "";
    uint64_t failures = 0;
    zu_utt_render_status(s_, text, int(sizeof text), &failures);
    // Other render failures do not stop the run here; printSummary reports them at the end. Only a
    // text with the warm-up mark ends it.
    if (failures > 0 && std::string(text).find(" warm-up: ") != std::string::npos)
      throw std::runtime_error("--steady-model " + job_.steadyModel + ": the session's warm-up failed: " + text);
  }

  // Polls every 5 ms: 1 means ready, a negative value is a failure, and anything else means keep
  // waiting, up to the limit.
  void waitReady() {
    const auto t0 = Clock::now();
    for (;;) {
      const int r = zu_utt_ready(s_);
      if (r == 1) break;
      if (r < 0) throw std::runtime_error(std::string("the session's warm-up failed: ") + zu_utt_last_error());
      if (secondsSince(t0) > kWarmUpLimitSeconds) throw std::runtime_error("the session did not warm up within 300 s");
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::fprintf(stderr, "zu live: session ready after %.2f s; %.2f s of speech, %s\n", secondsSince(t0),
                 speech_.seconds(), job_.fast ? "fast" : "real-time pace");
  }

  // One 20 ms step: push the packet due now; every second step is a frame tick and pulls.
  void loop() {
    LiveClipAudio clipAudio(speech_.s16.size(), kFrameSamples);
    clipAudio_ = &clipAudio;
    const size_t total = speech_.s16.size();
    size_t pushed = 0;
    size_t nextInterrupt = 0;
    bool ended = false;
    int stepsAfterEnd = 0;
    start_ = Clock::now();
    for (long step = 0;; ++step) {
      const double now = step * 0.020;  // clip time of this step
      // The deadline is counted from start_ and not from the previous step, so one slow step does
      // not shift the later ones. Step 50 is due at 1000 ms whatever happened before it.
      if (!job_.fast) std::this_thread::sleep_until(start_ + milliseconds(20 * step));
      // Interrupts go before this step's push, so the packet already belongs to the new segment.
      // One at 0.51 s fires at step 26 (0.52 s), when 26 * 320 = 8320 samples have been pushed.
      // Several that are due together all fire in the same step.
      while (nextInterrupt < job_.interruptAt.size() && job_.interruptAt[nextInterrupt] <= now) {
        zu_utt_interrupt(s_);
        clipAudio.interruptAt(pushed);
        // The next push starts the clock of the new segment's first-frame latency.
        segmentPushStart_ = -1;
        ++interrupts_;
        ++nextInterrupt;
      }
      if (pushed < total) {
        // The last packet may be short: 1000 samples go out as 320, 320, 320 and 40.
        const int n = int(std::min<size_t>(kPacketSamples, total - pushed));
        if (segmentPushStart_ < 0) segmentPushStart_ = secondsSince(start_);
        if (!zu_utt_push_audio(s_, speech_.s16.data() + pushed, n)) throw std::runtime_error(zu_utt_last_error());
        pushed += size_t(n);
      } else if (!ended) {
        // Sent once, on the first step that has no audio left to push.
        zu_utt_end_utterance(s_);
        ended = true;
      }
      // Steps 1, 3, 5 and so on are ticks, 40 ms apart, which gives 25 fps. The first pull thus
      // comes after two packets, one frame's worth of audio.
      if (step % 2 == 1) tick();
      if (ended) ++stepsAfterEnd;
      if (ended && nextInterrupt >= job_.interruptAt.size() && finished(stepsAfterEnd)) break;
      // The limit counts steps, not wall time, so with --fast it can pass in less than 30 s.
      if (ended && stepsAfterEnd * 0.020 > kDrainLimitSeconds)
        throw std::runtime_error("the session did not return to idle within 30 s after the speech ended");
    }
    if (!job_.quiet) std::fputc('\n', stderr);
  }

  bool finished(int stepsAfterEnd) {
    zu_utt_stats st{};
    zu_utt_get_stats(s_, &st);
    // Right after the end the session may still be idle because no speech frame has come out yet.
    // Waiting for one avoids stopping too early; the 2 s alternative lets a clip that yields no
    // speech frame end too.
    const bool spoke = framesByKind_[1] > 0 || stepsAfterEnd * 0.020 > 2.0;
    // An idle session makes its next idle frame as soon as one is pulled, so the ring is not
    // asked to be empty: idle state after a run of idle frames means every speech frame is out.
    return spoke && st.state == 0 && idleRun_ >= kTrailingIdleFrames;
  }

  void tick() {
    zu_utt_frame_info info{};
    // Without --fast a missing frame is not waited for: the tick counts as late and the next one
    // tries again.
    bool got = zu_utt_pull_frame(s_, frame_.data(), frame_.size(), &info) == 1;
    if (!got && job_.fast) {  // no clock to keep: wait up to one frame period for the frame
      const auto t0 = Clock::now();
      // The wait is capped at 40 ms in 1 ms naps; after that the loop goes on pushing audio, which
      // the session may need to make the frame.
      while (!got && Clock::now() - t0 < milliseconds(1000 / kFps)) {
        std::this_thread::sleep_for(milliseconds(1));
        got = zu_utt_pull_frame(s_, frame_.data(), frame_.size(), &info) == 1;
      }
    }
    if (!got) {
      ++latePulls_;
      pace_.missed();
    } else {
      pace_.delivered(1000 * secondsSince(start_), info.kind, info.seq);
      deliver(info);
    }
    status();
  }

  void deliver(const zu_utt_frame_info& info) {
    // An unknown kind is counted as idle, which keeps the index inside framesByKind_.
    const int kind = info.kind >= 0 && info.kind <= 2 ? info.kind : 0;
    ++framesByKind_[kind];
    // Any speech or ramp frame restarts the run that finished() looks at.
    idleRun_ = kind == 0 ? idleRun_ + 1 : 0;
    // Frame 0 of a speech run marks a new utterance, so each one gets a single record. Its
    // push-to-pull time stays -1 when nothing was pushed since the last interrupt.
    if (kind == 1 && info.seq == 0) {
      UtteranceRecord u;
      if (segmentPushStart_ >= 0) u.pushToPullMs = 1000 * (secondsSince(start_) - segmentPushStart_);
      zu_utt_stats st{};
      zu_utt_get_stats(s_, &st);
      u.sessionLatencyMs = st.first_frame_latency_ms;
      utterances_.push_back(u);
    }
    // Asked for every frame, even without a clip to write, because a speech frame with seq 0 is
    // what moves the clip audio to its new segment.
    const LiveClipAudio::Span span = clipAudio_->frame(kind, info.seq);
    // A frame without speech passes null, and the writer fills in silence.
    if (clip_)
      clip_->writeFrame(frame_.data(), span.count > 0 ? speechFloat(span) : nullptr, span.count);
    // Frames are numbered as they are pulled, with or without an mp4, so --png-frames means the
    // same in both cases. A late tick uses up no number.
    const int index = clipFrames_++;
    if (!job_.pngDir.empty() && std::find(job_.pngFrames.begin(), job_.pngFrames.end(), index) != job_.pngFrames.end()) {
      writePng(job_.pngDir + stillName(index), frame_.data(), W_, H_, 3);
      ++stills_;
    }
  }

  const float* speechFloat(const LiveClipAudio::Span& span) {
    spanFloat_.resize(size_t(span.count));
    // Scales 16-bit samples to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5. The buffer is
    // reused, so the returned pointer holds only until the next call.
    for (int i = 0; i < span.count; ++i) spanFloat_[size_t(i)] = speech_.s16[span.first + size_t(i)] / 32768.0f;
    return spanFloat_.data();
  }

  void status() {
    if (job_.quiet) return;
    const auto now = Clock::now();
    // At most ten status lines a second, however fast the ticks come.
    if (now - lastStatus_ < milliseconds(100)) return;
    lastStatus_ = now;
    zu_utt_stats st{};
    zu_utt_get_stats(s_, &st);
    const double secs = secondsSince(start_);
    std::fprintf(stderr, "\r[live %6.2f s] %-8s pulled %d (idle %d, speech %d, ramp %d)  late %d  %.1f fps  queued %d ",
                 secs, stateName(st.state), clipFrames_, framesByKind_[0], framesByKind_[1], framesByKind_[2],
                 latePulls_, secs > 0 ? clipFrames_ / secs : 0.0, zu_utt_frames_available(s_));
    std::fflush(stderr);
  }

  void printSummary() {
    const double secs = secondsSince(start_);
    std::printf("live: %d frames pulled in %.2f s (%.1f fps achieved): idle %d, speech %d, ramp %d; late pulls %d; "
                "%d interrupt(s)\n",
                clipFrames_, secs, secs > 0 ? clipFrames_ / secs : 0.0, framesByKind_[0], framesByKind_[1],
                framesByKind_[2], latePulls_, interrupts_);
    std::printf("live: while speaking: %d frame(s) late against the %d fps clock, %.1f speech frames/s, longest gap "
                "%.0f ms between speech frames (%.0f ms between any two frames)\n",
                pace_.lateWhileSpeaking(), kFps, pace_.speechFps(), pace_.longestSpeechGapMs(), pace_.longestGapMs());
    for (size_t i = 0; i < utterances_.size(); ++i)
      std::printf("live: utterance %zu: first speech frame %.0f ms after its first push (session: %.0f ms to commit)\n",
                  i + 1, utterances_[i].pushToPullMs, utterances_[i].sessionLatencyMs);
    char text[512] = "";
    uint64_t failures = 0;
    const int rs = zu_utt_render_status(s_, text, int(sizeof text), &failures);
    // A negative status marks the failures as fatal in the text; the summary is still printed in
    // full.
    if (failures > 0)
      std::printf("live: %llu render failure(s)%s; latest: %s\n", (unsigned long long)failures,
                  rs < 0 ? " (fatal)" : "", text);
    if (clip_) std::printf("wrote %s (%d frames %dx%d with sound)\n", job_.out.c_str(), clipFrames_, W_, H_);
    if (stills_ > 0) std::printf("wrote %d stills talk_*.png to %s\n", stills_, job_.pngDir.c_str());
    // Frame numbers past the end of the clip could not be known beforehand, so they are reported
    // here and are no error.
    for (int f : job_.pngFrames)
      if (f >= clipFrames_)
        std::printf("live: no still of frame %d: the clip has %d frames\n", f, clipFrames_);
  }

  // Held by reference: the job must outlive the run, as it does in runLive.
  const LiveJob& job_;
  Speech speech_;
  zu_utt* s_ = nullptr;
  int W_ = 0, H_ = 0;
  std::vector<uint8_t> frame_;
  std::vector<float> spanFloat_;
  std::unique_ptr<Mp4Writer> clip_;
  // Points at a local of loop(), so it is valid only while loop() runs.
  LiveClipAudio* clipAudio_ = nullptr;
  Clock::time_point start_, lastStatus_;
  // Seconds after start_ of the current segment's first push; -1 while nothing of it has been
  // pushed.
  double segmentPushStart_ = -1;
  int framesByKind_[3] = {0, 0, 0};
  int latePulls_ = 0, interrupts_ = 0, clipFrames_ = 0, idleRun_ = 0, stills_ = 0;
  std::vector<UtteranceRecord> utterances_;
  LivePace pace_;
};

}  // namespace

void runLive(const LiveJob& job) { LiveRun(job).run(); }

int liveCommand(int argc, char** argv) {
  return runGuarded("live", [&] {
    const CommandLine cl(argc, argv, 2,
                         {{"--fast", false}, {"--interrupt-at", true}, {"--out", true}, {"--png", true},
                          {"--png-frames", true}, {"--threads", true}, {"--steady-model", true}, {"--model", true},
                          {"--ep", true}});
    cl.expectPositional(3, "<bundle> <engine-dir> <audio>");
    LiveJob job;
    job.bundle = cl.positional()[0];
    job.engine = cl.positional()[1];
    job.audio = cl.positional()[2];
    job.fast = cl.has("--fast");
    job.interruptAt = cl.numberList("--interrupt-at");
    // loop() walks the list with a single index and needs it in ascending order.
    std::sort(job.interruptAt.begin(), job.interruptAt.end());
    job.out = cl.text("--out", "");
    job.pngDir = cl.text("--png", "");
    job.pngFrames = cl.indexList("--png-frames");
    // Either both options are given or neither; one alone would write nothing.
    if (job.pngDir.empty() != job.pngFrames.empty()) throw UsageError("--png DIR and --png-frames a,b,c go together");
    job.threads = cl.integer("--threads", 0, 0, 256);
    job.director = readDirectorChoice(cl);
    job.steadyModel = cl.text("--steady-model", "");
    runLive(job);
    return 0;
  });
}

}  // namespace zu::tool
