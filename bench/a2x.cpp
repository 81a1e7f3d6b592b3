// Real-time factor of the streaming audio-to-expression engine on 60 s of speech with the test
// networks (tools/bundlekit/a2x_kit.py): the 8 s window frontend against the short-window
// frontend in the same run, and the engine's own time outside Session::Run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/zu_a2x_engine.h"
#include "audio/zu_a2x_ort.h"
#include "bench_kit.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kRate = 16000;

struct Kit {
  std::string engine, w2v;
};

const Kit& kit() {
  static const Kit k = [] {
    const std::string dir = "/tmp/zu_bench_a2x." + std::to_string(::getpid());
    const std::string py = zu_bench::kitPython() + "a2x_kit.py ";
    if (std::system((py + "engine " + dir + "/engine").c_str()) != 0 ||
        std::system((py + "w2v " + dir + "/w2v --pair new").c_str()) != 0) {
      std::fprintf(stderr, "cannot write the test networks\n");
      std::exit(1);
    }
    return Kit{dir + "/engine", dir + "/w2v/w2v8.onnx"};
  }();
  return k;
}

std::vector<float> speech(int samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[static_cast<size_t>(i)] = static_cast<float>(0.3 * zu_bench::voicedEnvelope(t) * zu_bench::voicedHarmonics(t));
  }
  return out;
}

// A live session's pattern: 40 ms of audio per push, a pull after every push.
void stream(zu::a2x::A2xEngine& e, const std::vector<float>& audio) {
  std::vector<int> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  e.reset(0, 1, 1);
  for (size_t at = 0; at < audio.size(); at += 640) {
    e.push(audio.data() + at, 640);
    while (e.pull(idx.data(), xs.data(), xd.data(), nullptr, 64) > 0) {
    }
  }
  e.finish();
  while (e.pull(idx.data(), xs.data(), xd.data(), nullptr, 64) > 0) {
  }
}

// Per frontend (legacy, short), per iteration: wall seconds, and the engine's share outside
// Session::Run by wall time and by the calling thread's CPU time.
struct Measured {
  double seconds = 0, outsidePct = 0, outsideCpuMsPerAudioS = 0;
};
Measured gMeasured[2];

void BM_A2xLive60s(benchmark::State& state) {
  const bool shortWindow = state.range(0) != 0;
  setenv("W2V_ONNX", kit().w2v.c_str(), 1);
  zu::a2x::A2xEngine engine(kit().engine, 1, shortWindow);
  if (engine.shortWindow() != shortWindow) {
    state.SkipWithError("the requested frontend did not load");
    return;
  }
  const std::vector<float> audio = speech(kSeconds * kRate);
  stream(engine, audio);  // warm
  double wall = 0, inRun = 0, cpu = 0, cpuInRun = 0;
  for (auto _ : state) {
    const int64_t run0 = zu::a2xRunNanos(), runCpu0 = zu::a2xRunCallerCpuNanos(), cpu0 = zu::threadCpuNanos();
    const auto t0 = std::chrono::steady_clock::now();
    stream(engine, audio);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += static_cast<double>(zu::threadCpuNanos() - cpu0) * 1e-9;
    inRun += static_cast<double>(zu::a2xRunNanos() - run0) * 1e-9;
    cpuInRun += static_cast<double>(zu::a2xRunCallerCpuNanos() - runCpu0) * 1e-9;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double perIter = wall / iterations;
  Measured& m = gMeasured[shortWindow ? 1 : 0];
  m.seconds = perIter;
  m.outsidePct = 100.0 * (wall - inRun) / wall;
  state.counters["RTF"] = perIter / kSeconds;
  state.counters["outside_Run_pct"] = m.outsidePct;
  // The same overhead in absolute terms: engine time outside Session::Run per second of audio.
  state.counters["outside_Run_ms_per_audio_s"] = 1000.0 * (wall - inRun) / iterations / kSeconds;
  // The engine's own work runs on the calling thread: its CPU time outside Run does not grow
  // when other processes take the processor away, unlike the wall figure.
  m.outsideCpuMsPerAudioS = 1000.0 * (cpu - cpuInRun) / iterations / kSeconds;
  state.counters["outside_Run_cpu_ms_per_audio_s"] = m.outsideCpuMsPerAudioS;
  state.SetLabel(shortWindow ? "short-window frontend" : "8 s window frontend");
}
BENCHMARK(BM_A2xLive60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* names[2] = {"8 s window", "short-window"};
  for (int i = 0; i < 2; ++i)
    if (gMeasured[i].seconds > 0)
      std::printf("%s frontend: %.1f%% of the wall time outside Session::Run, %.3f ms of caller CPU per audio second\n",
                  names[i], gMeasured[i].outsidePct, gMeasured[i].outsideCpuMsPerAudioS);
  if (gMeasured[0].seconds > 0 && gMeasured[1].seconds > 0)
    std::printf("8 s window / short-window time on the same 60 s stream: %.2fx\n",
                gMeasured[0].seconds / gMeasured[1].seconds);
  std::system(("rm -rf /tmp/zu_bench_a2x." + std::to_string(::getpid())).c_str());
  return 0;
}
