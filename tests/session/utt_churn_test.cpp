// Long-run churn of the real-time session. One session is driven through thousands of utterances,
// each cut by an interrupt at a chosen moment (right after its audio, mid speech, right after its
// end, on its last speech frame, mid ramp, mid interrupt ramp) while a puller thread takes every
// frame and checks it against the frame before it and against a second context. Then sessions
// are destroyed at random moments of their work while the host's push, pull and interrupt
// threads are still looping; the sanitizer build proves the churn leaks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env_guard.h"
#include "common/process_entries.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;
using testcommon::procEntryCount;
using Clock = std::chrono::steady_clock;

constexpr int kClipSamples = 640 * 4;  // four speech frames per utterance
constexpr int kPacket = 320;           // 20 ms of audio per push
// The end ramp is longer than the output ring (8 frames): an interrupt sent when its first frame
// is pulled lands while the session is still ramping.
constexpr int kEndRamp = 10, kInterruptRamp = 3;
constexpr auto kWedge = std::chrono::seconds(10);  // no frame or no progress for this long = wedged

// What every delivered frame must be, from a second context: idle frames are the driver frames,
// speech frames the clip's engine rows rendered and pasted (one table per start frame), ramp
// frames the ramped row rendered and pasted (made on demand, kept by frame and row).
class Expected {
 public:
  Expected(zu_ctx* ref, const std::vector<int16_t>& clip) : ref_(ref) {
    for (int s = 0; s < kUttNt; ++s) {
      idle_.push_back(driverFrame(ref, s));
      const EngineRows rows = engineRows(toFloats(clip), s);
      if (s == 0) frames_ = rows.frames();
      EXPECT_EQ(rows.frames(), frames_) << "start " << s;
      std::vector<std::vector<uint8_t>> speech;
      for (int k = 0; k < rows.frames(); ++k) {
        EXPECT_EQ(rows.idx[size_t(k)], (s + k) % kUttNt) << "start " << s << " frame " << k;
        speech.push_back(renderedFrame(ref, rows.idx[size_t(k)], &rows.xs[size_t(k) * 63], &rows.xd[size_t(k) * 63]));
      }
      speech_.push_back(std::move(speech));
      rows_.push_back(rows);
    }
  }
  int speechFrames() const { return frames_; }
  const std::vector<uint8_t>& idle(int frame) const { return idle_[size_t(frame)]; }
  const std::vector<uint8_t>& speech(int start, int seq) const { return speech_[size_t(start)][size_t(seq)]; }
  const float* speechRow(int start, int seq) const { return &rows_[size_t(start)].xd[size_t(seq) * 63]; }
  // Driver frame `frame` with the crop of (xs_target row, row) pasted.
  const std::vector<uint8_t>& ramp(int frame, const std::vector<float>& row) {
    auto key = std::make_pair(frame, row);
    auto it = ramps_.find(key);
    if (it == ramps_.end())
      it = ramps_.emplace(key, renderedFrame(ref_, frame, xsTarget().data() + size_t(frame) * 63, row.data())).first;
    return it->second;
  }

 private:
  zu_ctx* ref_;
  int frames_ = 0;
  std::vector<std::vector<uint8_t>> idle_;
  std::vector<std::vector<std::vector<uint8_t>>> speech_;
  std::vector<EngineRows> rows_;
  std::map<std::pair<int, std::vector<float>>, std::vector<uint8_t>> ramps_;
};

// The host side of one session: every call is made under a shared lock, and destroy takes it
// exclusively, so the host's threads may keep looping across the destroy and simply find the
// session gone.
class Host {
 public:
  explicit Host(zu_utt* s) : s_(s) {}
  ~Host() { destroy(); }
  void destroy() {
    std::unique_lock<std::shared_mutex> lock(mu_);
    zu_utt_destroy(s_);
    s_ = nullptr;
  }
  // Runs fn(session) under the shared lock; false once the session is gone.
  template <class Fn>
  bool call(Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (s_ == nullptr) return false;
    fn(s_);
    return true;
  }
  // Interrupts bracketed by two counters, so the puller knows which pulls an interrupt fell between.
  void interrupt() {
    call([&](zu_utt* s) {
      ++started;
      zu_utt_interrupt(s);
      ++finished;
    });
  }
  // Pushes the clip (or its first `samples`) in 20 ms packets; false on a refused push or once the
  // session is gone.
  bool push(const std::vector<int16_t>& clip, size_t samples) {
    for (size_t at = 0; at < samples; at += kPacket) {
      const int n = int(std::min<size_t>(kPacket, samples - at));
      bool accepted = false;
      if (!call([&](zu_utt* s) { accepted = zu_utt_push_audio(s, clip.data() + at, n) == 1; }) || !accepted)
        return false;
    }
    return true;
  }
  std::atomic<long> started{0}, finished{0};
  // Bumped by the driver after each interrupt; a frame's epoch is the one read right after its pull.
  std::atomic<uint32_t> epoch{1};

 private:
  std::shared_mutex mu_;
  zu_utt* s_;
};

// The latest pulled frame as the driver sees it: its epoch, its kind and seq, the epoch of the
// latest utterance's first speech frame (0 before any) and how far that utterance has come, which
// only grows, so that a driver that looks late does not miss a moment: its speech frames
// 1..n, kRamped once a ramp followed its speech, kRested once an idle frame followed.
struct Observed {
  static constexpr int kRamped = 100, kRested = 101;
  uint32_t callEpoch = 0, uttEpoch = 0;
  int progress = 0, kind = -1, seq = -1;
  static uint64_t pack(uint32_t call, uint32_t utt, int progress, int kind, int seq) {
    return (uint64_t(call & 0xfffff) << 44) | (uint64_t(utt & 0xfffff) << 24) | (uint64_t(progress & 0xff) << 16) |
           (uint64_t(kind & 0xff) << 8) | uint64_t(std::min(seq + 1, 0xff));
  }
  static Observed unpack(uint64_t v) {
    Observed o;
    o.callEpoch = uint32_t(v >> 44) & 0xfffff;
    o.uttEpoch = uint32_t(v >> 24) & 0xfffff;
    o.progress = int((v >> 16) & 0xff);
    o.kind = int((v >> 8) & 0xff);
    o.seq = int(v & 0xff) - 1;
    return o;
  }
};

// The host's session once it is ready, and the render failures it had counted by then.
void waitForHost(Host& host, zu_utt*& raw, uint64_t& failuresBefore) {
  host.call([&](zu_utt* s) { raw = s; });
  ASSERT_NE(raw, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(raw), 1) << zu_utt_last_error();
  ASSERT_EQ(zu_utt_render_status(raw, nullptr, 0, &failuresBefore), 0);
}

struct PullCounts {
  long frames = 0, idle = 0, speech = 0, ramps = 0, utterances = 0;
  long serialSteps = 0;       // pulls known to have no interrupt before them: serial + 1 checked
  long afterInterrupt = 0;    // pulls known to follow an interrupt
  long rampsChecked = 0;      // ramp frames whose row was known and whose pixels were compared
};

// Takes every frame of a session on its own thread and checks it; the first fault stops it.
// Strict: every utterance is the whole clip, ended only by an end request or an interrupt, so its
// speech frames and the ramps after it are known to the pixel; otherwise only the order, the idle
// pixels and the shape of every frame are checked.
class Puller {
 public:
  Puller(Host& host, Expected& want, bool strict, int pauseUs)
      : host_(host), want_(want), strict_(strict), pauseUs_(pauseUs) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Puller() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Observed observed() const { return Observed::unpack(observed_.load()); }
  bool failed() const { return failed_.load(); }
  std::string fault() {
    std::lock_guard<std::mutex> lock(mu_);
    return fault_;
  }
  // Why a wait of the driver ended without its moment: the puller's fault, or no progress.
  std::string stalled() {
    const std::string f = fault();
    if (!f.empty()) return f;
    const Observed ob = observed();
    return "no progress for 10 s: the session wedged (" + std::to_string(pulled_.load()) +
           " frames pulled, the last of kind " + std::to_string(ob.kind) + " seq " + std::to_string(ob.seq) +
           ", the latest utterance at " + std::to_string(ob.progress) + ")";
  }
  // Read after stop().
  const PullCounts& counts() const { return n_; }

 private:
  struct Ramp {
    bool known = false;
    int k = 0, total = 0;
    std::vector<float> delta = std::vector<float>(63);
  };

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = what;
    failed_ = true;
  }

  void loop() {
    Pulled f;
    f.rgb.resize(kUttFrameBytes);
    auto lastFrameAt = Clock::now();
    while (!done_) {
      const long finishedBefore = host_.finished.load();
      int got = 0;
      std::string error;
      const bool alive = host_.call([&](zu_utt* s) {
        got = zu_utt_pull_frame(s, f.rgb.data(), f.rgb.size(), &f.info);
        if (got != 1) error = zu_utt_last_error();
      });
      const long startedAfter = host_.started.load();
      const uint32_t epoch = host_.epoch.load();
      if (!alive) return;  // destroyed under us: the host's way to stop
      if (got != 1) {
        if (!error.empty()) return fail("zu_utt_pull_frame reported: " + error);
        if (Clock::now() - lastFrameAt > kWedge)
          return fail("no frame for 10 s after " + std::to_string(n_.frames) + " frames: the session wedged");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      lastFrameAt = Clock::now();
      const std::string why = check(f, finishedBefore, startedAfter, epoch);
      if (!why.empty())
        return fail("frame " + std::to_string(n_.frames) + " (serial " + std::to_string(f.info.serial) + ", kind " +
                    std::to_string(f.info.kind) + ", driver frame " + std::to_string(f.info.frame) + ", seq " +
                    std::to_string(f.info.seq) + "): " + why);
      observed_ = Observed::pack(epoch, uttEpoch_, progress_, f.info.kind, f.info.seq);
      ++pulled_;
      if (pauseUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
    }
  }

  // The checks of one frame against the one pulled before it; "" when it is what it must be.
  std::string check(const Pulled& f, long finishedBefore, long startedAfter, uint32_t epoch) {
    const zu_utt_frame_info& i = f.info;
    const int n = want_.speechFrames();
    if (i.kind < 0 || i.kind > 2) return "unknown kind";
    if (i.frame < 0 || i.frame >= kUttNt) return "driver frame out of range";
    if (i.kind == 1 ? (i.seq < 0 || (strict_ && i.seq >= n)) : i.seq != -1) return "seq out of range for the kind";
    // Every interrupt started by the end of this pull had finished before the previous one began:
    // none fell between. An interrupt started after the previous pull and finished before this
    // one: at least one did. Otherwise an interrupt overlapped a pull and the order is unknown.
    const bool none = have_ && startedAfter == prevFinishedBefore_;
    const bool some = have_ && finishedBefore > prevStartedAfter_;
    if (have_) {
      if (i.serial <= prev_.serial) return "serial did not increase after " + std::to_string(prev_.serial);
      if (none && i.serial != prev_.serial + 1) return "serial skipped with no interrupt since the last pull";
      if (i.frame != (prev_.frame + 1) % kUttNt)
        return "the video does not continue after driver frame " + std::to_string(prev_.frame);
      if (i.kind == 1 && i.seq > 0 && !(prev_.kind == 1 && prev_.seq == i.seq - 1))
        return "speech frame does not follow its predecessor in the utterance";
      if (some && i.kind == 1 && i.seq != 0) return "the interrupted utterance went on speaking";
      if (i.kind == 2 && prev_.kind == 0) return "a ramp after an idle frame";
      if (strict_ && none && i.kind == 2 && prev_.kind == 1 && prev_.seq != n - 1)
        return "the end ramp began before the last speech frame";
      if (none && prev_.kind == 2 && ramp_.known) {
        if (ramp_.k < ramp_.total && i.kind != 2) return "the ramp stopped short";
        if (ramp_.k == ramp_.total && i.kind == 2) return "the ramp ran long";
      }
      n_.serialSteps += none;
      n_.afterInterrupt += some;
    }
    const bool same = [&] {
      switch (i.kind) {
        case 0:
          ++n_.idle;
          if (progress_ > 0) progress_ = Observed::kRested;
          rowKnown_ = false;
          return f.rgb == want_.idle(i.frame);
        case 1: {
          ++n_.speech;
          if (i.seq == 0) {
            ++n_.utterances;
            uttStart_ = i.frame;
            uttEpoch_ = epoch;
            progress_ = 0;
          }
          if (progress_ < Observed::kRamped) progress_ = std::max(progress_, i.seq + 1);
          if (!strict_ || uttStart_ < 0) return true;
          rowKnown_ = true;
          row_.assign(want_.speechRow(uttStart_, i.seq), want_.speechRow(uttStart_, i.seq) + 63);
          return i.frame == (uttStart_ + i.seq) % kUttNt && f.rgb == want_.speech(uttStart_, i.seq);
        }
        default:
          ++n_.ramps;
          if (progress_ > 0) progress_ = std::max(progress_, int(Observed::kRamped));
          return checkRamp(f, none, some);
      }
    }();
    if (!same) return "pixels or driver frame differ from the expected frame";
    prev_ = i;
    have_ = true;
    prevFinishedBefore_ = finishedBefore;
    prevStartedAfter_ = startedAfter;
    ++n_.frames;
    return "";
  }

  // A ramp frame: the first of an end ramp (after the last speech frame, no interrupt), the first
  // of an interrupt ramp (an interrupt since the last pull, which the ramp starts from), or the
  // next of the ramp before it. Its row is known when the row it starts from is.
  bool checkRamp(const Pulled& f, bool none, bool some) {
    const bool startsNew = some || (none && prev_.kind == 1);
    if (startsNew && rowKnown_) {
      ramp_.known = true;
      ramp_.k = 0;
      ramp_.total = some ? kInterruptRamp : kEndRamp;
      const float* lastBase = xsTarget().data() + size_t(prev_.frame) * 63;
      for (int j = 0; j < 63; ++j) ramp_.delta[size_t(j)] = row_[size_t(j)] - lastBase[j];
    } else if (!(none && prev_.kind == 2 && ramp_.known)) {
      ramp_.known = false;
    }
    rowKnown_ = ramp_.known;
    if (!ramp_.known) return true;
    ++ramp_.k;
    const int frame = f.info.frame;
    const float* base = xsTarget().data() + size_t(frame) * 63;
    const float w = 1.0f - float(ramp_.k) / float(ramp_.total);
    for (int j = 0; j < 63; ++j) row_[size_t(j)] = base[j] + w * ramp_.delta[size_t(j)];
    ++n_.rampsChecked;
    return f.rgb == want_.ramp(frame, row_);
  }

  Host& host_;
  Expected& want_;
  const bool strict_;
  const int pauseUs_;
  std::thread thread_;
  std::atomic<bool> done_{false}, failed_{false};
  std::atomic<uint64_t> observed_{0};
  std::atomic<long> pulled_{0};
  std::mutex mu_;
  std::string fault_;
  PullCounts n_;
  // the previous frame and what is known about it
  bool have_ = false;
  zu_utt_frame_info prev_{};
  long prevFinishedBefore_ = 0, prevStartedAfter_ = 0;
  int uttStart_ = -1;
  uint32_t uttEpoch_ = 0;
  int progress_ = 0;
  bool rowKnown_ = false;
  std::vector<float> row_ = std::vector<float>(63);
  Ramp ramp_;
};

// Waits until the puller's latest frame satisfies ok; false when it does not within kWedge or
// the puller found a fault.
template <class Ok>
bool waitFor(const Puller& p, Ok ok) {
  const auto until = Clock::now() + kWedge;
  while (Clock::now() < until) {
    if (p.failed()) return false;
    if (ok(p.observed())) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

zu_utt_opts churnOptions() {
  zu_utt_opts o = engineOptions();
  o.steady_model = "b4_fp32";
  o.eager = -2;
  o.silence_timeout_s = -1;  // only an end request or an interrupt closes an utterance
  o.end_ramp_frames = kEndRamp;
  o.interrupt_ramp_frames = kInterruptRamp;
  return o;
}

enum Moment { kAfterPush, kMidSpeech, kAfterEnd, kOnLastSpeech, kMidRamp, kMidInterruptRamp, kMoments };
const char* const kMomentNames[kMoments] = {"right after its audio", "mid speech",    "right after its end",
                                            "on its last speech frame", "mid end ramp", "mid interrupt ramp"};

TEST(UttChurn, ThousandsOfInterruptedUtterances) {
  EnvGuard pipeline("ZU_UTT_PIPELINE_PASTE", "1");
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  ASSERT_NE(ctx.c, nullptr);
  ASSERT_NE(ref.c, nullptr);
  const std::vector<int16_t> clip = speechPcm(kClipSamples, 61);
  Expected want(ref.c, clip);
  const int n = want.speechFrames();
  ASSERT_GE(n, 3);
  ASSERT_EQ(xsTarget().size(), size_t(kUttNt) * 63);

  const zu_utt_opts o = churnOptions();
  Host host(zu_utt_create(ctx.c, &o));
  zu_utt* raw = nullptr;
  uint64_t failuresBefore = 0;
  ASSERT_NO_FATAL_FAILURE(waitForHost(host, raw, failuresBefore));

  const int kCycles = 2000;
  std::mt19937 rng(20261213);
  long moments[kMoments] = {};
  Puller puller(host, want, true, 300);
  long statesHit[4] = {};  // the session's state just before each interrupt
  const auto interruptNow = [&] {
    zu_utt_stats now{};
    zu_utt_get_stats(raw, &now);
    ++statesHit[std::clamp(now.state, 0, 3)];
    host.interrupt();
    ++host.epoch;  // frames pulled from here on are newer than the interrupt
  };
  int cycle = 0;
  for (; cycle < kCycles && !puller.failed(); ++cycle) {
    const uint32_t e = host.epoch.load();
    const Moment m = Moment(rng() % kMoments);
    // half the utterances start from rest, the others while the last interrupt's ramp still runs
    // (their audio then waits for the ramp to end)
    if (rng() % 2 == 0) {
      ASSERT_TRUE(waitFor(puller, [&](const Observed& ob) { return ob.callEpoch >= e && ob.kind == 0; }))
          << "cycle " << cycle << ", back to rest after an interrupt: " << puller.stalled();
    }
    // how far this cycle's utterance has come (0 before its first speech frame)
    const auto progress = [&](const Observed& ob) { return ob.uttEpoch == e ? ob.progress : 0; };
    bool reached = true;
    if (m == kAfterPush) {
      ASSERT_TRUE(host.push(clip, size_t(kPacket) * (1 + rng() % (kClipSamples / kPacket))));
    } else {
      ASSERT_TRUE(host.push(clip, clip.size()));
      // the engine holds a clip this short back until the end of its audio
      host.call([](zu_utt* s) { zu_utt_end_utterance(s); });
      if (m == kMidSpeech) {
        const int target = int(rng() % uint32_t(n - 1));
        reached = waitFor(puller, [&](const Observed& ob) { return progress(ob) > target; });
      } else if (m == kOnLastSpeech) {
        reached = waitFor(puller, [&](const Observed& ob) { return progress(ob) >= n; });
      } else if (m == kMidRamp || m == kMidInterruptRamp) {
        reached = waitFor(puller, [&](const Observed& ob) { return progress(ob) >= Observed::kRamped; });
      }
    }
    ASSERT_TRUE(reached) << "cycle " << cycle << ", interrupt " << kMomentNames[m] << ": " << puller.stalled();
    interruptNow();
    if (m == kMidInterruptRamp) {
      const uint32_t e2 = host.epoch.load();
      ASSERT_TRUE(waitFor(puller, [&](const Observed& ob) { return ob.callEpoch >= e2; }))
          << "cycle " << cycle << ", the frame after an interrupt mid ramp: " << puller.stalled();
      interruptNow();
    }
    ++moments[m];
  }
  // after the last interrupt one whole utterance still speaks, ramps back and rests
  const uint32_t e = host.epoch.load();
  ASSERT_TRUE(host.push(clip, clip.size()));
  host.call([](zu_utt* s) { zu_utt_end_utterance(s); });
  const bool rested =
      waitFor(puller, [&](const Observed& ob) { return ob.uttEpoch == e && ob.progress == Observed::kRested; });
  puller.stop();
  ASSERT_TRUE(rested) << "the utterance after the last interrupt, back to rest: " << puller.stalled();
  ASSERT_EQ(puller.fault(), "");
  ASSERT_EQ(cycle, kCycles);

  const PullCounts& c = puller.counts();
  zu_utt_stats st{};
  zu_utt_get_stats(raw, &st);
  EXPECT_EQ(st.frames_pulled, uint64_t(c.frames));
  EXPECT_EQ(st.speech_frames_pulled, uint64_t(c.speech));
  EXPECT_GE(st.utterances, uint64_t(c.utterances));
  char text[256] = {};
  uint64_t failures = 0;
  EXPECT_EQ(zu_utt_render_status(raw, text, int(sizeof text), &failures), 0) << text;
  EXPECT_EQ(failures, failuresBefore) << text;
  // most utterances spoke, the checks that need a known order ran on most frames, and the
  // interrupts found the session in each of its busy states
  EXPECT_GT(c.utterances, kCycles / 2);
  EXPECT_GT(c.afterInterrupt, kCycles / 2);
  EXPECT_GT(c.serialSteps, c.frames / 2);
  EXPECT_GT(c.rampsChecked, c.ramps / 2);
  EXPECT_GT(statesHit[0], kCycles / 50) << "few interrupts found the session idle";
  EXPECT_GT(statesHit[2], kCycles / 100) << "few interrupts found the session speaking";
  EXPECT_GT(statesHit[3], kCycles / 50) << "few interrupts found the session ramping";
  std::printf(
      "churn: %d utterances started, %ld interrupts (%ld right after the audio, %ld mid speech, %ld right after the "
      "end, %ld on the last speech frame, %ld mid end ramp, %ld mid interrupt ramp; the session was idle %ld, "
      "opening %ld, speaking %ld, ramping %ld); %ld frames pulled (%ld idle, %ld speech in %ld utterances, %ld ramp "
      "of which %ld checked to the pixel); %ld serial steps and %ld interrupt boundaries checked\n",
      kCycles + 1, host.finished.load(), moments[0], moments[1], moments[2], moments[3], moments[4], moments[5],
      statesHit[0], statesHit[1], statesHit[2], statesHit[3], c.frames, c.idle, c.speech, c.utterances, c.ramps,
      c.rampsChecked, c.serialSteps, c.afterInterrupt);
}

// Sessions destroyed at a random moment of their work: the host's push, pull and interrupt
// threads keep looping right across the destroy (they find the session gone and stop), and the
// destroy joins every thread the session started.
TEST(UttChurn, DestroyedAtRandomMomentsWhileTheHostStillPushesAndPulls) {
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  ASSERT_NE(ctx.c, nullptr);
  const std::vector<int16_t> clip = speechPcm(kClipSamples, 61);
  Expected want(ref.c, clip);
  struct Round {
    uint32_t seed;
    const char* pipeline;
    const char* steady;
  };
  const Round rounds[] = {{11, "1", "b4_fp32"}, {12, "0", "-"}, {13, "1", "-"},
                          {14, "0", "b4_fp32"}, {15, "1", "b4_fp32"}, {16, "0", "-"}};
  const auto options = [](const Round& round) {
    zu_utt_opts o = churnOptions();
    o.steady_model = round.steady;
    o.eager = round.seed % 2 ? -2 : 0;
    o.silence_timeout_s = 0.05;
    return o;
  };
  // the context's own threads exist from its first session on; each session's threads and files
  // go with it
  {
    EnvGuard pipeline("ZU_UTT_PIPELINE_PASTE", "1");
    const zu_utt_opts o = options(rounds[0]);
    UttPtr first(zu_utt_create(ctx.c, &o));
    ASSERT_NE(first.s, nullptr) << zu_utt_last_error();
    ASSERT_EQ(waitReady(first.s), 1) << zu_utt_last_error();
  }
  const int threads = procEntryCount("/proc/self/task"), files = procEntryCount("/proc/self/fd");
  int states[4] = {};
  for (const Round& round : rounds) {
    EnvGuard pipeline("ZU_UTT_PIPELINE_PASTE", round.pipeline);
    std::mt19937 rng(round.seed);
    const zu_utt_opts o = options(round);
    Host host(zu_utt_create(ctx.c, &o));
    zu_utt* raw = nullptr;
    uint64_t failuresBefore = 0;
    ASSERT_NO_FATAL_FAILURE(waitForHost(host, raw, failuresBefore));
    Puller puller(host, want, false, 500);
    std::atomic<bool> quit{false};
    std::thread pusher([&, seed = round.seed] {
      std::mt19937 r(seed * 7);
      while (!quit) {
        if (!host.push(clip, size_t(kPacket) * (1 + r() % (kClipSamples / kPacket)))) return;
        if (r() % 3 == 0 && !host.call([](zu_utt* s) { zu_utt_end_utterance(s); })) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 60));
      }
    });
    std::thread interrupter([&, seed = round.seed] {
      std::mt19937 r(seed * 13);
      while (!quit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + r() % 80));
        host.interrupt();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    if (rng() % 2 == 0) {  // one more utterance, so that the destroy often meets it mid way
      ASSERT_TRUE(host.push(clip, clip.size()));
      host.call([](zu_utt* s) { zu_utt_end_utterance(s); });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    }
    zu_utt_stats st{};
    char text[256] = {};
    uint64_t failures = 0;
    host.call([&](zu_utt* s) {
      zu_utt_get_stats(s, &st);
      EXPECT_EQ(zu_utt_render_status(s, text, int(sizeof text), &failures), 0) << text;
    });
    EXPECT_EQ(failures, failuresBefore) << "seed " << round.seed << ": " << text;
    ++states[std::clamp(st.state, 0, 3)];
    host.destroy();  // the three host threads are still looping here
    quit = true;
    pusher.join();
    interrupter.join();
    puller.stop();
    EXPECT_EQ(puller.fault(), "") << "seed " << round.seed;
    EXPECT_GT(puller.counts().frames, 0) << "seed " << round.seed;
    EXPECT_EQ(procEntryCount("/proc/self/task"), threads) << "seed " << round.seed << ": threads left behind";
    EXPECT_EQ(procEntryCount("/proc/self/fd"), files) << "seed " << round.seed << ": descriptors left open";
    std::printf("destroy round seed %u (%s paste, steady %s): %ld frames, %ld speech, %ld interrupts, state %d\n",
                round.seed, round.pipeline[0] == '1' ? "pipelined" : "inline", round.steady, puller.counts().frames,
                puller.counts().speech, host.finished.load(), st.state);
  }
  std::printf("destroyed in states idle %d, opened %d, speaking %d, ramping %d\n", states[0], states[1], states[2],
              states[3]);
}

}  // namespace
}  // namespace zu::test
