// Render call overhead: wall time of Renderer::render against the time spent inside the
// director's Session::Run in the same calls, on a kit bundle at crop 512 (batch 1). Measured with
// the source cone hoisted (the default for a batch-1 graph) and with the graph in one session.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "bundle/zu_bundle.h"
#include "render/zu_renderer.h"

namespace {

const std::string& kitDir() {
  static const std::string dir = [] {
    const char* given = std::getenv("ZU_BENCH_BUNDLE");
    if (given && *given) return std::string(given);
    return zu_bench::kitBundle("--crop 512 --nt 8 --frames 24");
  }();
  return dir;
}

struct Loaded {
  zu::Manifest manifest = zu::loadManifest(kitDir());
  zu::Identity identity{manifest};
  zu::Drive drive = zu::loadDrive(manifest);
};

void runRenders(benchmark::State& state, bool warpNode) {
  if (warpNode) setenv("ZU_WARP_NODE", "1", 1);
  Loaded b;
  zu::Renderer r(b.manifest, b.identity, "render", 2, "");
  unsetenv("ZU_WARP_NODE");
  int d = 0;
  const int frames = b.drive.n;
  auto call = [&] {
    const int si = b.drive.si[size_t(d)];
    benchmark::DoNotOptimize(r.render(&si, b.drive.xs.data() + d * 63, b.drive.xd.data() + d * 63, 1));
    d = (d + 1) % frames;
  };
  call();  // warm-up
  const double ms0 = r.runMilliseconds();
  const int64_t runs0 = r.runCount();
  for (auto _ : state) call();
  const double ortMs = (r.runMilliseconds() - ms0) / double(r.runCount() - runs0);
  state.counters["ort_ms"] = ortMs;
  state.counters["hoisted"] = r.coneHoisted();
}

void BM_RenderCallHoisted(benchmark::State& state) { runRenders(state, false); }
void BM_RenderCallWholeGraph(benchmark::State& state) { runRenders(state, true); }

BENCHMARK(BM_RenderCallHoisted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RenderCallWholeGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Prints the render call's time beyond the ORT run, per benchmark, as a share of the run.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      const double callMs = run.GetAdjustedRealTime();
      const double ortMs = run.counters.at("ort_ms");
      lines_.push_back(run.benchmark_name() + ": render call " + std::to_string(callMs) + " ms, ORT run " +
                       std::to_string(ortMs) + " ms, overhead " + std::to_string(100.0 * (callMs - ortMs) / ortMs) + " %");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& l : lines_) std::printf("%s\n", l.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
