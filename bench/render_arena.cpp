// The director's memory arena on the ONNX Runtime road: what handing it back costs per frame.
// The kit's real-size m4b director (crop 512, bundlekit --crop 512 --conv-m4b) renders bursts of
// frames with pauses between them, as a session renders utterances, once per release road:
//   AfterEachRun  every run hands the arena back (the next run faults its working set in again)
//   AfterPause    the arena is handed back once renders pause (the library's default)
//   Never         the arena is kept: the same graph without any release, the peer to match
// Per road: time per frame over the bursts (the first frame of each burst included), page faults,
// arena and heap allocations per frame, and the anonymous resident memory at the end of a burst
// and after the pause that follows it. All ratios are printed at the end of the run.
//
//   bench_render_arena [--threads N] [google-benchmark flags]
// This file replaces the binary's operator new to count heap allocations.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_kit.h"
#include "bench_machine.h"
#include "bench_ratio.h"
#include "bundle/zu_bundle.h"
#include "common/allocation_counter.h"
#include "render/zu_renderer.h"

namespace {

int gThreads = 2;
constexpr int kBurstFrames = 50;  // a two-second utterance at 25 frames per second
constexpr int kBursts = 3;
constexpr std::chrono::milliseconds kPause = zu::kArenaReleasePause + std::chrono::milliseconds(400);

const std::string& kitDir() {
  static const std::string dir = zu_bench::kitBundle("--crop 512 --nt 8 --frames 24 --conv-m4b");
  return dir;
}

struct Loaded {
  zu::Manifest manifest = zu::loadManifest(kitDir());
  zu::Identity identity{manifest};
  zu::Drive drive = zu::loadDrive(manifest);
};

void pause() { std::this_thread::sleep_for(kPause); }

// What one road measured, handed from the child process that rendered it.
struct RoadResult {
  double frameSeconds[kBurstFrames * kBursts] = {};
  double faults = 0, heapAllocations = 0, arenaAllocations = 0;
  double anonBefore = 0, anonEndOfBurst = 0, anonAfterPause = 0, arenaHeld = 0;
};

// Renders the bursts of one road in this process (a fresh child): the renderer, the runtime and
// the heap start from nothing, so resident sizes compare across roads.
RoadResult renderRoad(zu::ArenaRelease when) {
  RoadResult res;
  Loaded b;
  res.anonBefore = double(zu_bench::residentAnonBytes());
  zu::Renderer r(b.manifest, b.identity, "m4b", gThreads, "");
  r.setArenaRelease(when);
  int d = 0;
  auto render = [&] {
    const int si = b.drive.si[size_t(d)];
    benchmark::DoNotOptimize(r.render(&si, b.drive.xs.data() + d * 63, b.drive.xd.data() + d * 63, 1));
    d = (d + 1) % b.drive.n;
  };
  render();  // builds what the first run builds, then a pause as before every burst
  pause();
  const int64_t arena0 = r.arenaUse().allocations;
  for (int f = 0; f < kBurstFrames * kBursts; ++f) {
    const long f0 = zu_bench::minorFaults();
    const auto t0 = std::chrono::steady_clock::now();
    res.heapAllocations += double(zu::testcommon::allocationsDuring(render));
    res.frameSeconds[f] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.faults += double(zu_bench::minorFaults() - f0);
    if ((f + 1) % kBurstFrames == 0) {
      res.anonEndOfBurst = double(zu_bench::residentAnonBytes());
      pause();
    }
  }
  res.arenaAllocations = double(r.arenaUse().allocations - arena0);
  res.anonAfterPause = double(zu_bench::residentAnonBytes());
  res.arenaHeld = double(r.arenaUse().heldBytes);
  return res;
}

// Runs renderRoad in a child process and reports its frames as this benchmark's iterations.
void renderBursts(benchmark::State& state, zu::ArenaRelease when) {
  int fds[2];
  if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    int status = 1;
    try {
      const RoadResult res = renderRoad(when);
      status = ::write(fds[1], &res, sizeof res) == ssize_t(sizeof res) ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_render_arena: %s\n", e.what());
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  RoadResult res;
  size_t got = 0;
  while (got < sizeof res) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&res) + got, sizeof res - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof res || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return state.SkipWithError("the road's child process failed");
  size_t f = 0;
  for (auto _ : state) state.SetIterationTime(res.frameSeconds[f++ % (kBurstFrames * kBursts)]);
  const double n = double(kBurstFrames * kBursts);
  state.counters["faults_per_frame"] = res.faults / n;
  state.counters["heap_allocs_per_frame"] = res.heapAllocations / n;
  state.counters["arena_allocs_per_frame"] = res.arenaAllocations / n;
  state.counters["burst_end_anon_MB"] = res.anonEndOfBurst / 1e6;
  state.counters["after_pause_anon_MB"] = res.anonAfterPause / 1e6;
  state.counters["before_anon_MB"] = res.anonBefore / 1e6;
  state.counters["arena_held_MB"] = res.arenaHeld / 1e6;
}

void BM_ArenaAfterEachRun(benchmark::State& s) { renderBursts(s, zu::ArenaRelease::kAfterEachRun); }
void BM_ArenaAfterPause(benchmark::State& s) { renderBursts(s, zu::ArenaRelease::kAfterPause); }
void BM_ArenaNever(benchmark::State& s) { renderBursts(s, zu::ArenaRelease::kNever); }

BENCHMARK(BM_ArenaAfterEachRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBurstFrames * kBursts);
BENCHMARK(BM_ArenaAfterPause)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBurstFrames * kBursts);
BENCHMARK(BM_ArenaNever)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBurstFrames * kBursts);

void printRoads(const zu_bench::RatioReporter& rep) {
  const char* roads[] = {"BM_ArenaAfterEachRun", "BM_ArenaAfterPause", "BM_ArenaNever"};
  auto full = [](const char* road) {
    return std::string(road) + "/iterations:" + std::to_string(kBurstFrames * kBursts) + "/manual_time";
  };
  std::printf("\n%d bursts of %d frames, %lld ms pauses; anonymous resident memory (RssAnon) in MB, each road in a "
              "fresh process\n", kBursts, kBurstFrames, (long long)kPause.count());
  std::printf("road              ms/frame  faults/frame  arena allocs/frame  heap allocs/frame  anon before  "
              "end of burst  after pause  arena held\n");
  for (const char* road : roads) {
    const std::string name = full(road);
    std::printf("%-16s %9.1f %13.0f %19.1f %18.1f %12.1f %13.1f %12.1f %11.1f\n", road + 8, rep.seconds(road) * 1e3,
                rep.counter(name, "faults_per_frame"), rep.counter(name, "arena_allocs_per_frame"),
                rep.counter(name, "heap_allocs_per_frame"), rep.counter(name, "before_anon_MB"),
                rep.counter(name, "burst_end_anon_MB"), rep.counter(name, "after_pause_anon_MB"),
                rep.counter(name, "arena_held_MB"));
  }
  rep.printRatio("frame cost, release after a pause vs after each run", "BM_ArenaAfterPause", "BM_ArenaAfterEachRun");
  rep.printRatio("frame cost, release after a pause vs never (goal: at least 1/1.15 = 0.870)", "BM_ArenaAfterPause",
                 "BM_ArenaNever");
  const double mine = rep.counter(full("BM_ArenaAfterPause"), "after_pause_anon_MB");
  const double before = rep.counter(full("BM_ArenaAfterEachRun"), "after_pause_anon_MB");
  std::printf("resident after a burst and its pause, release after a pause / after each run: %.1f / %.1f MB = %.3f "
              "(goal: at most 1.10)\n", mine, before, mine / before);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) {
      gThreads = std::atoi(argv[i + 1]);
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  kitDir();
  zu_bench::printMachine("start");
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRoads(reporter);
  zu_bench::printMachine("end");
  benchmark::Shutdown();
  return 0;
}
