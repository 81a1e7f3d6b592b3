// The engine's custom operators against the ONNX Runtime operators they replace, in the same run,
// on 2 intra-op threads; and the load-time rewrite of a 40 MB model against a plain copy of it.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_ratio.h"
#include "render/graph/gridsample_fast.h"
#include "bench_kit.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_graph_normalise.h"
#include "render/graph/zu_onnx_wire.h"
#include "render/graph/zu_warp.h"

namespace {

// Times pairs of ONNX models that differ in one operator or block, and the byte-level rewrites
// that turn one into the other. A Python script writes the small models into a per-process
// directory on first use; readModel loads them, the *Rewritten helpers swap in the custom
// operator, and Runner holds a session with fixed inputs that runLoop times. The rewrite
// benchmarks skip sessions and edit copies of one enlarged model held in memory. The reporter
// gathers the times by benchmark name, and printRatios pairs them up at the end.
const std::string& modelDir() {
  static const std::string* dir = [] {
    const std::string root = zu_bench::repoRoot();
    const std::string d = "/tmp/zu_bench_graph_" + std::to_string(getpid());
    const std::string cmd = "mkdir -p '" + d + "' && /usr/bin/python3 '" + root +
                            "/tests/render/fixtures/make_graphs.py' '" + d + "' '" + zu::kCustomOpDomain + "' '" +
                            zu::kCustomOpDomainInt8 + "' --bench";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "benchmark graphs could not be written: %s\n", cmd.c_str());
      std::exit(1);
    }
    // Registered only once the models exist. The handler calls modelDir() again, which by then
    // just returns the stored path.
    std::atexit([] { std::system(("rm -rf '" + modelDir() + "'").c_str()); });
    // Allocated and never freed, because the exit handler still reads it: a static string's
    // destructor would be registered after that handler and so run before it.
    return new std::string(d);
  }();
  return *dir;
}

// Reads the raw bytes without skipping whitespace. A file that cannot be opened gives an empty
// vector here, not an error.
std::vector<uint8_t> readModel(const std::string& name) {
  std::ifstream in(modelDir() + "/" + name + ".onnx", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "zu-bench-graph");
  return e;
}

// A director-like sampling grid [N,H,W,2]: the identity plus a smooth displacement of a few pixels.
void smoothGrid(const std::vector<int64_t>& shape, std::vector<float>& g) {
  const int64_t H = shape[1], W = shape[2];
  for (int64_t n = 0; n < shape[0]; ++n)
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x) {
        // g must already hold N*H*W*2 floats; each grid point is an x, y pair, with x first.
        float* p = g.data() + ((n * H + y) * W + x) * 2;
        // Pixel centres in the -1 to 1 range: for W = 512, x = 0 gives -0.998 and x = 511 gives
        // 0.998. The 0.03 swing is then 0.03 * 256, about 7.7 pixels, so some points near the
        // border fall outside the image.
        p[0] = (2.f * float(x) + 1.f) / float(W) - 1.f + 0.03f * std::sin(0.05f * float(y));
        p[1] = (2.f * float(y) + 1.f) / float(H) - 1.f + 0.03f * std::cos(0.04f * float(x));
      }
}

// The tensors in inputs borrow the buffers of inData, so inData must not be resized while they are
// in use. Declaring inputs after it also means that the tensors are destroyed first.
struct Runner {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> inNames;
  std::vector<std::vector<float>> inData;
  std::vector<std::vector<int64_t>> inShapes;
  std::vector<Ort::Value> inputs;
  std::string outName;

  Runner(const std::vector<uint8_t>& model, const std::vector<std::pair<std::string, std::vector<int64_t>>>& feeds,
         const std::string& output) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(2);
    o.SetInterOpNumThreads(1);
    o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Idle intra-op threads sleep rather than busy-wait between pieces of work.
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    // Registered for every session, including those that run the unmodified model, so both sides
    // of a pair get the same options. This has to precede the session's construction, which reads
    // them.
    zu::registerGridSampleFast(o);
    zu::registerInt8ConvVNNI(o);
    session = std::make_unique<Ort::Session>(env(), model.data(), model.size(), o);
    // Restarting from the same seed gives both models of a pair identical input data.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.05f, 1.05f);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (const auto& f : feeds) {
      size_t n = 1;
      for (int64_t v : f.second) n *= size_t(v);
      std::vector<float> data(n);
      // A prefix test, so "grid" and "grid_in" both get coordinates, while "X" and "P_rgb" get
      // random values.
      if (f.first.rfind("grid", 0) == 0)
        smoothGrid(f.second, data);
      else
        for (auto& v : data) v = d(rng);
      inNames.push_back(f.first);
      inShapes.push_back(f.second);
      inData.push_back(std::move(data));
    }
    // CreateTensor wraps the existing memory without copying it, and takes the length in elements,
    // not bytes.
    for (size_t i = 0; i < inData.size(); ++i)
      inputs.push_back(Ort::Value::CreateTensor<float>(mem, inData[i].data(), inData[i].size(), inShapes[i].data(),
                                                       inShapes[i].size()));
    outName = output;
  }
  void run() {
    // The name pointers are rebuilt on each call from strings the Runner owns; this small cost
    // falls inside the timing of both peers alike.
    std::vector<const char*> in;
    for (const auto& n : inNames) in.push_back(n.c_str());
    const char* out = outName.c_str();
    auto res = session->Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), inputs.size(), &out, 1);
    benchmark::DoNotOptimize(res[0].GetTensorData<float>());
  }
};

void runLoop(benchmark::State& state, Runner& r) {
  // Runs before the timer starts, which happens when the state loop begins, so first-run
  // allocations stay out of the result.
  r.run();  // warm
  for (auto _ : state) r.run();
}

std::vector<uint8_t> gsRewritten(std::vector<uint8_t> m) {
  zu::rewriteGridSampleToFast(m);
  return m;
}

// Takes the model by value, so the caller's bytes stay as they were. A return of 0 from the
// rewrite is reported with its reason, and the benchmark still goes on with the returned bytes.
std::vector<uint8_t> warpRewritten(std::vector<uint8_t> m) {
  std::string reason;
  if (zu::rewriteWarpBlockToCustomOp(m, reason) == 0) std::fprintf(stderr, "warp rewrite refused: %s\n", reason.c_str());
  return m;
}

// ---- GridSample
template <int C, int S, bool Fast>
void BM_GridSample(benchmark::State& state) {
  // The parameters pick the file and must agree with its input shapes: C = 12, S = 512 loads
  // bench_gs_12_512 and feeds X as [1,12,512,512] and the grid as [1,512,512,2].
  const auto model = readModel("bench_gs_" + std::to_string(C) + "_" + std::to_string(S));
  Runner r(Fast ? gsRewritten(model) : model, {{"X", {1, C, S, S}}, {"grid", {1, S, S, 2}}}, "Y");
  runLoop(state, r);
}
// The names set here are the keys printRatios looks up, so a change must be made in both places.
BENCHMARK(BM_GridSample<12, 512, false>)->Name("BM_GridSample_Ort/12x512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridSample<12, 512, true>)->Name("BM_GridSample_Fast/12x512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridSample<64, 64, false>)->Name("BM_GridSample_Ort/64x64")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridSample<64, 64, true>)->Name("BM_GridSample_Fast/64x64")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- warp block
template <bool Node>
void BM_Warp(benchmark::State& state) {
  const auto model = readModel("bench_warp_512");
  Runner r(Node ? warpRewritten(model) : model, {{"P_rgb", {1, 3, 512, 512}}, {"grid_in", {1, 512, 512, 2}}}, "out");
  runLoop(state, r);
}
BENCHMARK(BM_Warp<false>)->Name("BM_Warp_OrtSubgraph/512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Warp<true>)->Name("BM_Warp_WarpDirector/512")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- int8 convolution
template <bool Int8>
void BM_Conv(benchmark::State& state) {
  // Both models are fed the same float tensor, so any conversion to int8 happens within the timed
  // run.
  Runner r(readModel(Int8 ? "bench_conv_int8" : "bench_conv_float"), {{"X", {1, 64, 64, 64}}}, "Y");
  runLoop(state, r);
}
BENCHMARK(BM_Conv<false>)->Name("BM_Conv3x3_64_OrtFloat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv<true>)->Name("BM_Conv3x3_64_Int8ConvVNNI")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- load-time rewrites of a 40 MB model: the warp graph carrying a 40 MB initializer
const std::vector<uint8_t>& bigModel() {
  // Built once and kept, since the library may call a benchmark function several times while it
  // settles on an iteration count.
  static const std::vector<uint8_t> model = [] {
    const auto small = readModel("bench_warp_512");
    const zu::GsSlice g = zu::gsGraphOf(small);
    // The graph is copied out of the small model, so it can grow without touching the bytes that
    // gsReplaceGraph reads afterwards.
    std::vector<uint8_t> body(g.p, g.p + g.n);
    // 10 << 20 is 10,485,760 floats, or 41,943,040 bytes at 4 bytes each.
    std::vector<float> weights(10u << 20, 0.25f);
    zu::hcInit(body, "big_unused_weights", 1, {int64_t(weights.size())}, weights.data(), weights.size() * 4);
    std::vector<uint8_t> out;
    zu::gsReplaceGraph(small, body, {}, out);
    return out;
  }();
  return model;
}

void BM_Rewrite40MB_CopyPeer(benchmark::State& state) {
  // Fetched before the loop, so building the model is not timed.
  const auto& m = bigModel();
  for (auto _ : state) {
    std::vector<uint8_t> copy = m;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Rewrite40MB_CopyPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rewrite40MB_GridSample(benchmark::State& state) {
  const auto& m = bigModel();
  for (auto _ : state) {
    // The rewrite edits its argument in place, so each iteration needs a fresh copy. That copy is
    // timed too, which is why the plain copy is measured as a baseline.
    std::vector<uint8_t> copy = m;
    if (zu::rewriteGridSampleToFast(copy) != 1) state.SkipWithError("rewrite did not take");
  }
}
BENCHMARK(BM_Rewrite40MB_GridSample)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rewrite40MB_AllRewrites(benchmark::State& state) {
  const auto& m = bigModel();
  for (auto _ : state) {
    std::vector<uint8_t> copy = m;
    std::string reason;
    int canvas = 0, batch = 0;
    // The rewrites run in sequence on one copy, each seeing the bytes the earlier ones left. Only
    // this result is checked; those of the four calls below are dropped.
    if (zu::rewriteWarpBlockToCustomOp(copy, reason) == 0) state.SkipWithError("warp rewrite did not take");
    zu::rewriteGridSampleToFast(copy);
    zu::normaliseStudentBlend(copy);
    zu::rewriteHeadCubicResize(copy);
    zu::rewriteBindLipContour(copy, reason, &canvas, &batch);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Rewrite40MB_AllRewrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each custom operator against the ONNX Runtime operator or subgraph it replaces, then the cost
// of rewriting a large model against copying it.
void printRatios(const zu_bench::RatioReporter& r) {
  std::printf("\n");
  // The custom operator comes first and its peer second, so a result above 1 favours the custom
  // one. A name that matches no measured benchmark prints "not measured".
  r.printRatio("GridSampleFast vs ORT GridSample [1,12,512,512]", "BM_GridSample_Fast/12x512", "BM_GridSample_Ort/12x512");
  r.printRatio("GridSampleFast vs ORT GridSample [1,64,64,64]", "BM_GridSample_Fast/64x64", "BM_GridSample_Ort/64x64");
  r.printRatio("WarpDirector vs ORT cone+GridSample+recombination 512x512", "BM_Warp_WarpDirector/512",
               "BM_Warp_OrtSubgraph/512");
  r.printRatio("Int8ConvVNNI vs ORT float Conv 3x3 64->64 64x64", "BM_Conv3x3_64_Int8ConvVNNI",
               "BM_Conv3x3_64_OrtFloat");
  const double all = r.seconds("BM_Rewrite40MB_AllRewrites") * 1e3;
  const double gs = r.seconds("BM_Rewrite40MB_GridSample") * 1e3;
  const double copy = r.seconds("BM_Rewrite40MB_CopyPeer") * 1e3;
  // Both values must be positive, which keeps the division defined; otherwise the line is left
  // out.
  if (all > 0 && copy > 0)
    std::printf("rewriting a %.1f MB model: GridSample rewrite %.1f ms, all rewrites %.1f ms; a plain copy %.1f ms "
                "(all rewrites / copy = %.1fx)\n",
                double(bigModel().size()) / 1e6, gs, all, copy, all / copy);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so a mistyped one stops the program here,
  // before any model is generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
