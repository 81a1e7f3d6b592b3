// Real-time session throughput and first-frame latency against a plain render + paste loop, on
// three roads of kit bundles with a kit a2x engine:
//  - kit director, crop 256, on 640 x 480 and 1920 x 1080 canvases (ep "", ONNX Runtime);
//  - the crop-512 m4b director on a 1280 x 720 canvas, on ep "" and on ep "neon" (native backend).
// Per road:
//  - Plain: one thread doing zu_render_kp_crop + zu_paste_crop over the engine's rows, on a
//    context whose thread count the core chooses (the loop at its best: director and paste each
//    have every core in turn);
//  - Session/inline: frames pulled during speech with pipelined paste off (audio pushed ahead,
//    so the host never waits for audio; the host naps between looks instead of spinning, 8 ms
//    while frames wait in the session's ring, 1 ms for the last few);
//  - Session/pipelined/director:N: pipelined paste on a context of N threads, so the director
//    runs N intra-op threads and the paste thread gets the cores it leaves (at least one);
//  - beside each session measure, the plain loop on a context of its own, in turns before and
//    after it: the ratio of the two ("the one beside it") holds when the machine's speed drifts
//    between benchmarks, which the ratio against Plain does not;
//  - Render, Paste: the director alone and the paste alone per frame (for the shares);
// and Engine: the a2x engine producing the same rows. A measure covers 49 frames on the kit
// roads, 24 on the m4b neon road and 6 on the m4b ep "" road (ONNX Runtime takes over a second a
// frame there); a session measure that stops before the clip's end interrupts the rest.
// Repetitions run in random order, so load from other processes spreads over every peer; medians
// are reported, and page faults and context switches a frame beside processor time. After the table come the
// ratios against the plain loop, the session's own share of an inline frame (inline - plain -
// engine, over inline), the first-frame compute latency and the shares of render, paste and
// engine in a frame. Run it as it is: `./bench_session` (or with --benchmark_filter to pick roads).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "bench_ratio.h"
#include "zu/zu.h"
#include "zu/zu_a2x.h"

namespace {

constexpr int kFrames = 50;  // 2 s of speech
using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What the whole process (every thread) has used so far: processor time (user and system) in
// seconds, minor page faults and context switches (voluntary and not).
struct ProcessUse {
  double cpu = 0;
  double faults = 0, switches = 0;
  static ProcessUse now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            double(u.ru_minflt), double(u.ru_nvcsw + u.ru_nivcsw)};
  }
};

// Wall and processor time of the frames measured in one benchmark, with the page faults and
// context switches they cost; the processor time a frame costs does not depend on how much of the
// machine other processes take.
struct FrameClock {
  Clock::time_point wall0;
  ProcessUse use0, sum;
  long frames = 0;
  void start() {
    wall0 = Clock::now();
    use0 = ProcessUse::now();
  }
  // Seconds of wall time a frame over n frames since start().
  double stop(int n) {
    const ProcessUse use = ProcessUse::now();
    sum.cpu += use.cpu - use0.cpu;
    sum.faults += use.faults - use0.faults;
    sum.switches += use.switches - use0.switches;
    frames += n;
    return secondsSince(wall0) / n;
  }
  void report(benchmark::State& state) const {
    if (frames <= 0) return;
    state.counters["cpu_ms"] = 1e3 * sum.cpu / double(frames);
    state.counters["faults"] = sum.faults / double(frames);
    state.counters["switches"] = sum.switches / double(frames);
  }
};

using zu_bench::kitPython;
bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null").c_str()) == 0; }
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_session: %s\n", what);
  std::exit(1);
}

// A bundle and director to measure: a road of frames from crop to full frame.
struct Road {
  std::string name;      // "kit256_480"
  std::string label;     // how the summary names it
  std::string bundle;    // the bundle's directory under /tmp, written by the kit on first use
  std::string kitArgs;   // bundle kit arguments after the directory
  std::string model, ep;
  int iterations;
  int frames;  // speech frames measured per iteration, after the first
};

const std::vector<Road>& roads() {
  static const std::vector<Road> r{
      {"kit256_480", "640x480 kit crop 256", "kit256_480", "--nt 8 --crop 256 --frames 8 --width 640 --height 480 --batches 1", "render",
       "", 3, kFrames - 1},
      {"kit256_1080", "1080p kit crop 256", "kit256_1080", "--nt 8 --crop 256 --frames 8 --width 1920 --height 1080 --batches 1",
       "render", "", 3, kFrames - 1},
      {"m4b512_720", "720p m4b crop 512", "m4b512_720",
       "--nt 8 --crop 512 --frames 8 --width 1280 --height 720 --batches 1 --conv-m4b", "m4b", "", 1, 6},
      {"m4b512_720_neon", "720p m4b crop 512", "m4b512_720",
       "--nt 8 --crop 512 --frames 8 --width 1280 --height 720 --batches 1 --conv-m4b", "m4b", "neon", 1, 24},
  };
  return r;
}

// The a2x engine directory (8 base rows, like the bundles' NT) and the short-window frontend.
const std::string& engineDir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/zu_bench_session_engine";
    if (!run("test -f " + d + "/a2x_dec.onnx") && !run(kitPython() + "a2x_kit.py engine " + d + " --nt 8"))
      die("the a2x kit failed");
    const std::string w = "/tmp/zu_bench_session_w2v";
    if (!run("test -f " + w + "/w2v8.onnx") && !run(kitPython() + "a2x_kit.py w2v " + w + " --pair new"))
      die("the w2v kit failed");
    ::setenv("W2V_ONNX", (w + "/w2v8.onnx").c_str(), 1);
    return d;
  }();
  return dir;
}

// The road's bundle, written by the kit on first use.
std::string bundleDir(const Road& road) {
  const std::string d = "/tmp/zu_bench_session_" + road.bundle;
  if (!run("test -f " + d + "/manifest.json") && !run(kitPython() + "bundlekit.py " + d + " " + road.kitArgs))
    die("the bundle kit failed");
  return d;
}

std::vector<int16_t> speech(int samples) {
  std::vector<int16_t> a(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    a[size_t(i)] = int16_t(9000.0 * zu_bench::syllableEnvelope(t) * zu_bench::twoToneCarrier(t));
  }
  return a;
}
const std::vector<int16_t>& clip() {
  static const std::vector<int16_t> a = speech(kFrames * 640);
  return a;
}
std::vector<float> clipFloats() {
  std::vector<float> f(clip().size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(clip()[i]) * 3.0517578e-5f;
  return f;
}

struct Rows {
  std::vector<int> idx;
  std::vector<float> xs, xd;
};
// The engine's rows for the clip from frame 0; its time when asked.
Rows engineRows(double* seconds = nullptr) {
  Rows r;
  zu_a2x* a = zu_a2x_create(engineDir().c_str(), 1);
  if (!a) die(zu_a2x_last_error());
  const std::vector<float> f = clipFloats();
  const auto t0 = Clock::now();
  zu_a2x_reset(a, 0, 1, 1);
  zu_a2x_push(a, f.data(), int(f.size()));
  zu_a2x_finish(a);
  r.idx.resize(kFrames);
  r.xs.resize(size_t(kFrames) * 63);
  r.xd.resize(size_t(kFrames) * 63);
  int got = 0;
  while (got < kFrames) {
    const int n = zu_a2x_pull(a, r.idx.data() + got, r.xs.data() + size_t(got) * 63, r.xd.data() + size_t(got) * 63,
                              kFrames - got);
    if (n <= 0) break;
    got += n;
  }
  if (seconds) *seconds = secondsSince(t0);
  zu_a2x_destroy(a);
  if (got != kFrames) die("the engine gave fewer rows than the clip has frames");
  return r;
}
const Rows& rows() {
  static const Rows r = engineRows();
  return r;
}

// Samples the engine needs before it releases its first frame, pushed in 20 ms packets.
int lookAheadSamples() {
  zu_a2x* a = zu_a2x_create(engineDir().c_str(), 1);
  if (!a) die(zu_a2x_last_error());
  const std::vector<float> f = clipFloats();
  int pushed = 0;
  while (pushed < int(f.size()) && zu_a2x_avail(a) < 1) {
    zu_a2x_push(a, f.data() + pushed, 320);
    pushed += 320;
  }
  zu_a2x_destroy(a);
  return pushed;
}

struct ContextOwner {
  zu_ctx* ctx;
  ~ContextOwner() { zu_destroy(ctx); }
};

enum class Part { Both, Render, Paste };

// The plain loop on a context of its own whose thread count the core chooses: frames 1 to
// road.frames of the engine's rows, rendered and pasted, or one of those halves alone.
class PlainLoop {
 public:
  explicit PlainLoop(const Road& road)
      : road_(road), c_{zu_create(bundleDir(road).c_str(), road.model.c_str(), 0, road.ep.c_str())} {
    if (!c_.ctx) {
      error = zu_last_error();
      return;
    }
    frame_.resize(size_t(zu_width(c_.ctx)) * size_t(zu_height(c_.ctx)) * 3);
    const Rows& r = rows();
    const float* warm = zu_render_kp_crop(c_.ctx, 0, r.xs.data(), r.xd.data());
    if (!warm) {
      error = zu_last_error();
      return;
    }
    crop_.assign(warm, warm + size_t(zu_crop(c_.ctx)) * zu_crop(c_.ctx) * 3);
  }
  // False with error set when a call fails.
  bool run(Part part) {
    const Rows& r = rows();
    for (int k = 1; k <= road_.frames; ++k) {
      const int i = r.idx[size_t(k)];
      const float* made = crop_.data();
      if (part != Part::Paste) made = zu_render_kp_crop(c_.ctx, i, &r.xs[size_t(k) * 63], &r.xd[size_t(k) * 63]);
      if (!made || (part != Part::Render && zu_paste_crop(c_.ctx, i, made, frame_.data(), frame_.size()) != 1)) {
        error = zu_last_error();
        return false;
      }
    }
    return true;
  }
  std::string error;

 private:
  const Road& road_;
  ContextOwner c_;
  std::vector<uint8_t> frame_;
  std::vector<float> crop_;
};

// Frames a second pulled during speech; threads is the context's thread count (0: the core's
// choice), pipelined switches pipelined paste.
void sessionSpeech(benchmark::State& state, const Road& road, int threads, bool pipelined) {
  ::setenv("ZU_UTT_PIPELINE_PASTE", pipelined ? "1" : "0", 1);
  ContextOwner c{zu_create(bundleDir(road).c_str(), road.model.c_str(), threads, road.ep.c_str())};
  if (!c.ctx) return state.SkipWithError(zu_last_error());
  zu_utt_opts o{};
  o.motion_dir = engineDir().c_str();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  zu_utt* s = zu_utt_create(c.ctx, &o);
  ::unsetenv("ZU_UTT_PIPELINE_PASTE");
  if (!s) return state.SkipWithError(zu_utt_last_error());
  while (zu_utt_ready(s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint8_t> frame(size_t(zu_width(c.ctx)) * size_t(zu_height(c.ctx)) * 3);
  zu_utt_frame_info info{};
  // A host that waits for its frame without taking a core from the session. Every wake-up of
  // the host is a context switch on a core the session works on, so while more than a few frames
  // are still due it naps kHostNap between looks (the ring's 8 slots hold more than that at every
  // road measured, so the session never waits for room); for the last few frames it looks every
  // millisecond, so the end of a measure is not rounded up to a nap.
  constexpr auto kHostNap = std::chrono::milliseconds(8);
  auto pullOne = [&](int due = 0) {
    const auto nap = due > 3 ? kHostNap : std::chrono::milliseconds(1);
    while (zu_utt_pull_frame(s, frame.data(), frame.size(), &info) != 1) std::this_thread::sleep_for(nap);
  };
  // The plain loop measured beside the session, in turns (first after the session, then before
  // it), so both see the same machine even when its speed drifts between benchmarks.
  PlainLoop plain(road);
  if (!plain.error.empty()) return state.SkipWithError(plain.error.c_str());
  double plainSum = 0, sessionSum = 0;
  auto timePlain = [&] {
    const auto t0 = Clock::now();
    const bool ran = plain.run(Part::Both);
    plainSum += secondsSince(t0) / road.frames;
    return ran;
  };
  double latencyMs = 0;
  FrameClock clock;
  long turn = 0;
  for (auto _ : state) {
    const bool plainFirst = turn++ % 2 == 1;
    if (plainFirst && !timePlain()) return state.SkipWithError(plain.error.c_str());
    zu_utt_push_audio(s, clip().data(), int(clip().size()));
    zu_utt_end_utterance(s);
    do pullOne();
    while (info.kind != 1);
    clock.start();
    for (int k = 0; k < road.frames; ++k) pullOne(road.frames - k);
    const double seconds = clock.stop(road.frames);
    state.SetIterationTime(seconds);
    sessionSum += seconds;
    zu_utt_stats st{};
    zu_utt_get_stats(s, &st);
    // the plain loop's context hands its memory back after its burst, which a session starting
    // then would pay for in its first frame
    if (!plainFirst) latencyMs = st.first_frame_latency_ms;
    if (road.frames < kFrames - 1) zu_utt_interrupt(s);  // the rest of the clip is not measured
    do pullOne();
    while (info.kind != 0);
    if (!plainFirst && !timePlain()) return state.SkipWithError(plain.error.c_str());
  }
  state.counters["first_frame_ms"] = latencyMs;
  if (sessionSum > 0) state.counters["beside_plain"] = plainSum / sessionSum;
  clock.report(state);
  char text[512] = "";
  uint64_t failures = 0;
  if (zu_utt_render_status(s, text, int(sizeof text), &failures) < 0) state.SkipWithError(text);
  zu_utt_destroy(s);
}

// The plain loop over the engine's rows (Both), or one of its two halves alone.
void plainLoop(benchmark::State& state, const Road& road, Part part) {
  PlainLoop plain(road);
  if (!plain.error.empty()) return state.SkipWithError(plain.error.c_str());
  FrameClock clock;
  for (auto _ : state) {
    clock.start();
    if (!plain.run(part)) return state.SkipWithError(plain.error.c_str());
    state.SetIterationTime(clock.stop(road.frames));
  }
  clock.report(state);
}

void engineAlone(benchmark::State& state) {
  for (auto _ : state) {
    double s = 0;
    engineRows(&s);
    state.SetIterationTime(s / kFrames);
  }
}

// Director thread counts the pipelined road is measured with: every split of the cores from one
// director thread up to all of them (at most four candidates).
std::vector<int> directorSplits() {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> d;
  for (int n : {1, cores / 2, cores - 1, cores})
    if (n >= 1 && std::find(d.begin(), d.end(), n) == d.end()) d.push_back(n);
  std::sort(d.begin(), d.end());
  return d;
}

std::string sessionName(const Road& r, const std::string& how) { return "Session/" + r.name + "/" + how; }
std::string pipelinedName(const Road& r, int d) { return sessionName(r, "pipelined/director:" + std::to_string(d)); }

void registerAll() {
  for (const Road& road : roads()) {
    const Road* r = &road;
    auto manual = [&](benchmark::internal::Benchmark* b) {
      b->Iterations(road.iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    manual(benchmark::RegisterBenchmark(("Plain/" + road.name).c_str(),
                                        [r](benchmark::State& s) { plainLoop(s, *r, Part::Both); }));
    manual(benchmark::RegisterBenchmark(("Render/" + road.name).c_str(),
                                        [r](benchmark::State& s) { plainLoop(s, *r, Part::Render); }));
    manual(benchmark::RegisterBenchmark(("Paste/" + road.name).c_str(),
                                        [r](benchmark::State& s) { plainLoop(s, *r, Part::Paste); }));
    manual(benchmark::RegisterBenchmark(sessionName(road, "inline").c_str(),
                                        [r](benchmark::State& s) { sessionSpeech(s, *r, 0, false); }));
    for (int d : directorSplits())
      manual(benchmark::RegisterBenchmark(pipelinedName(road, d).c_str(),
                                          [r, d](benchmark::State& s) { sessionSpeech(s, *r, d, true); }));
  }
  benchmark::RegisterBenchmark("Engine", engineAlone)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string processor() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

// The counters (first_frame_ms, beside_plain, cpu_ms, faults, switches) of each benchmark: its median, or its one run.
class CounterReporter : public zu_bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration;
      if (!median && !single) continue;
      const std::string& name = r.run_name.function_name;
      if (!median && fromMedian_.count(name)) continue;
      for (const auto& [key, counter] : r.counters) counters_[name][key] = counter.value;
      if (median) fromMedian_[name] = true;
    }
  }
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return -1;
    auto c = it->second.find(key);
    return c == it->second.end() ? -1 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
  std::map<std::string, bool> fromMedian_;
};

void printSummary(const CounterReporter& rep) {
  std::printf("\nsession roads against the plain render + paste loop (above 1.00x: the session is faster)\n");
  for (const Road& road : roads()) {
    const double plain = rep.seconds("Plain/" + road.name);
    if (plain <= 0) continue;
    const double inl = rep.seconds(sessionName(road, "inline"));
    const double render = rep.seconds("Render/" + road.name), paste = rep.seconds("Paste/" + road.name);
    const double engine = rep.seconds("Engine");
    const std::string plainName = "Plain/" + road.name;
    std::printf("%s (model %s, ep \"%s\"): plain loop %.2f ms a frame (%.2f ms of processor time, %.0f page faults, %.0f "
                "context switches); alone: render %.2f ms, paste %.2f ms\n",
                road.label.c_str(), road.model.c_str(), road.ep.c_str(), plain * 1e3, rep.counter(plainName, "cpu_ms"),
                rep.counter(plainName, "faults"), rep.counter(plainName, "switches"), render * 1e3, paste * 1e3);
    auto line = [&](const std::string& name, const char* how) {
      const double t = rep.seconds(name);
      if (t <= 0) return;
      std::printf("  %-26s %6.2f ms a frame (%5.1f fps, %6.2f ms of processor time, %.0f page faults, %.0f context "
                  "switches), %.2fx the plain loop (%.2fx the one beside it), first-frame compute %.1f ms\n",
                  how, t * 1e3, 1.0 / t, rep.counter(name, "cpu_ms"), rep.counter(name, "faults"),
                  rep.counter(name, "switches"), plain / t, rep.counter(name, "beside_plain"),
                  rep.counter(name, "first_frame_ms"));
    };
    line(sessionName(road, "inline"), "inline");
    double bestPipelined = -1;
    int bestDirector = 0;
    for (int d : directorSplits()) {
      const std::string name = pipelinedName(road, d);
      const std::string how = "pipelined, director " + std::to_string(d);
      line(name, how.c_str());
      const double t = rep.seconds(name);
      if (t > 0 && (bestPipelined < 0 || t < bestPipelined)) bestPipelined = t, bestDirector = d;
    }
    const double beside = rep.counter(sessionName(road, "inline"), "beside_plain");
    if (inl > 0 && engine > 0 && beside > 0)
      std::printf("  session overhead (inline): (%.2f - %.2f - %.3f) ms = %.1f%% of its frame; against the plain "
                  "loop beside it, 1 - %.3f = %.1f%%, of which the engine %.1f%%\n",
                  inl * 1e3, plain * 1e3, engine * 1e3, 100.0 * (inl - plain - engine) / inl, beside,
                  100.0 * (1.0 - beside), 100.0 * engine / inl);
    const double inlCpu = rep.counter(sessionName(road, "inline"), "cpu_ms");
    const double renderCpu = rep.counter("Render/" + road.name, "cpu_ms");
    const double pasteCpu = rep.counter("Paste/" + road.name, "cpu_ms");
    if (inlCpu > 0 && renderCpu > 0 && pasteCpu > 0 && engine > 0)
      std::printf("  shares of an inline frame's processor time: render %.0f%%, paste %.0f%%, engine %.1f%%, the "
                  "session and host %.0f%%\n",
                  100 * renderCpu / inlCpu, 100 * pasteCpu / inlCpu, 100 * engine * 1e3 / inlCpu,
                  100 * (inlCpu - renderCpu - pasteCpu - engine * 1e3) / inlCpu);
    if (inl > 0 && bestPipelined > 0)
      std::printf("  best pipelined split (director %d) against inline: %.2fx\n", bestDirector, inl / bestPipelined);
  }
  const int look = lookAheadSamples();
  std::printf("first-frame look-ahead: %d samples (%.1f ms of audio) must arrive before the engine releases frame 0;\n"
              "first-frame compute is the session's figure with all audio pushed at once (no waiting in it)\n",
              look, look / 16.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = zu_bench::withInterleavedRepetitions(argc, argv);
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  engineDir();
  registerAll();
  const std::string before = loadAverage();
  std::printf("bench_session on %s, %u hardware threads; load average %s at the start\n", processor().c_str(),
              std::thread::hardware_concurrency(), before.c_str());
  std::fflush(stdout);
  CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  std::printf("load average %s at the start, %s at the end\n", before.c_str(), loadAverage().c_str());
  benchmark::Shutdown();
  return 0;
}
