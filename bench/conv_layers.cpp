// The native backend's convolution layers one by one, against oneDNN on the same shapes in the same
// run: the high-resolution tile and correction layers of the m4b director, then the low-resolution
// ones of its first phase (8 to 64 pixels wide), each as the engine runs it: one band of rows per
// task, or a plane of a single band (e2) in shares of its output blocks. Each arithmetic road of
// the backend meets oneDNN at equal arithmetic and the same thread count: the float road oneDNN in
// f32, the bfloat16 road oneDNN with bf16 source, weights and destination (f32 sums), the half road
// oneDNN in f16 where its build has such a convolution for the processor (else that road runs
// alone). The backend stores halves, oneDNN its own type in the blocked layout it picks for itself
// (its best: the reorders into that layout are not timed). Each layer prints its ratio, its share
// of the road's peak (the float peak measured by a short multiply-add probe on the running
// processor, twice that for bfloat16 dot products and for half vectors) and the largest difference
// between the two outputs. Each benchmark runs three times, all of them in random order, and its
// median stands for it.
//
//   bench_conv_layers [--threads N] [google-benchmark flags]
// oneDNN (Debian libdnnl-dev) is a peer of this benchmark only; without it the layers run alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/zu_half.h"
#include "bench_machine.h"
#include "bench_ratio.h"
#include "fma_probe.h"
#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_layers.h"
#include "render/conv/zu_conv_pool.h"

#if ZU_BENCH_ONEDNN
#include <oneapi/dnnl/dnnl.hpp>
#endif

namespace {

using zu::conv::Arithmetic;
using zu::conv::ConvLayer;
using zu::conv::LayerSpec;
using zu::conv::Planes;

int gThreads = 2;
constexpr int kRowsPerTask = 8;  // the engine's band of rows per task

const LayerSpec kLayers[] = {
    {"tile0", 256, 208, 7, 8, 32, 3, true},  {"tile1", 256, 208, 32, 32, 32, 3, true},
    {"tile3", 256, 208, 32, 32, 3, 3, false}, {"corr0", 256, 256, 7, 8, 24, 3, true},
    {"corr1", 256, 256, 24, 24, 24, 3, true}, {"corr2", 256, 256, 24, 24, 12, 3, false},
    {"pre", 32, 32, 85, 88, 96, 1, true},     {"e0", 32, 32, 96, 96, 96, 3, true},
    {"e1", 16, 16, 96, 96, 144, 3, true},     {"e2", 8, 8, 144, 144, 192, 3, true},
    {"d1", 16, 16, 336, 336, 144, 3, true},   {"d0", 32, 32, 240, 240, 96, 3, true},
    {"ref", 64, 64, 96, 96, 48, 3, true},     {"maskocc", 64, 64, 48, 48, 23, 3, false},
};

double multiplyAdds(const LayerSpec& s) { return double(s.h) * s.w * s.cin * s.cout * s.kernel * s.kernel; }

// On the bfloat16 road the tile and correction chains take their inputs and hand their channels
// from layer to layer as bfloat16 pair planes: the first layer of each reads and writes them, the
// middle ones too, the last reads them.
bool named(const LayerSpec& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(s.name, n) == 0) return true;
  return false;
}
bool pairsIn(const LayerSpec& s) { return named(s, {"tile0", "tile1", "tile3", "corr0", "corr1", "corr2"}); }
bool pairsOut(const LayerSpec& s) { return named(s, {"tile0", "tile1", "corr0", "corr1"}); }
// Where a channel-lane kernel runs the tile layers, the planes between the first three of them are
// pixel planes (float pixels on the float road, pair pixels on bf16): tile0 writes them, tile1
// reads and writes them.
bool pixelsIn(const LayerSpec& s) { return named(s, {"tile1"}); }
bool pixelsOut(const LayerSpec& s) { return named(s, {"tile0", "tile1"}); }

// One layer's random weights and input, as floats and as the backend's packed halves (and as
// bfloat16 pairs where the tile chain reads them so).
struct LayerCase {
  LayerSpec spec;
  std::vector<float> weight, bias, input;  // weight cout x cin x k x k, input cin x h x w
  ConvLayer layer;
  Planes in, out, inPairs, outPairs, inPixels, outPixels, inPairPixels, outPairPixels;

  explicit LayerCase(const LayerSpec& s) : spec(s) {
    std::mt19937 rng(uint32_t(s.cin * 31 + s.cout));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    zu::conv::Tensor w, b;
    w.data.resize(size_t(s.cout) * s.cin * s.kernel * s.kernel);
    for (float& v : w.data) v = zu::half::round(normal(rng) / std::sqrt(float(s.cin * s.kernel * s.kernel)));
    b.data.resize(size_t(s.cout));
    for (float& v : b.data) v = zu::half::round(0.1f * normal(rng));
    weight = w.data;
    bias = b.data;
    layer = zu::conv::packConv(s, w, b);
    in.allocate(s.cinPad, s.h, s.w);
    out.allocate(s.cout, s.h, s.w);
    input.resize(size_t(s.cin) * s.h * s.w);
    for (int c = 0; c < s.cin; ++c)
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          const uint16_t h = zu::half::fromFloat(normal(rng));
          in.at(c, y, x) = h;
          input[(size_t(c) * s.h + y) * s.w + x] = zu::half::toFloat(h);
        }
    if (pairsIn(s)) {
      inPairs.allocatePairs(s.cinPad, s.h, s.w);
      for (int c = 0; c < s.cin; ++c)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) {
            uint32_t& word = inPairs.pairWord(c / 2, y, x);
            word |= uint32_t(zu::conv::bf16Bits(input[(size_t(c) * s.h + y) * s.w + x])) << (c % 2 == 0 ? 0 : 16);
          }
    }
    if (pairsOut(s)) outPairs.allocatePairs(s.cout, s.h, s.w);
    if (pixelsIn(s)) {
      inPixels.allocatePixels(s.h, s.w);
      inPairPixels.allocatePairPixels(s.h, s.w);
      for (int c = 0; c < s.cin; ++c)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) {
            inPixels.pixel(c, y, x) = input[(size_t(c) * s.h + y) * s.w + x];
            if (c % 2 == 0) inPairPixels.pairPixelWord(c / 2, y, x) = inPairs.pairWord(c / 2, y, x);
          }
    }
    if (pixelsOut(s)) {
      outPixels.allocatePixels(s.h, s.w);
      outPairPixels.allocatePairPixels(s.h, s.w);
    }
  }
  // Whether the tile chain hands this layer's channels on as pixel planes on a road (the road in
  // effect when the benchmark runs it).
  bool pixelsRun(Arithmetic road) const {
    const auto* b = layer.blocks.data();
    const size_t n = layer.blocks.size();
    if (road == Arithmetic::Bf16) return zu::conv::pairLanesRun(b, n, spec.kernel);
    return road == Arithmetic::Float && zu::conv::floatLanesRun(b, n, spec.kernel);
  }
  // The planes the layer reads and writes on a road: pairs where the tile chain has them on bf16,
  // pixel planes where it has those.
  const Planes& source(Arithmetic road) const {
    if (pixelsIn(spec) && pixelsRun(road)) return road == Arithmetic::Bf16 ? inPairPixels : inPixels;
    return road == Arithmetic::Bf16 && pairsIn(spec) ? inPairs : in;
  }
  Planes& destination(Arithmetic road) {
    if (pixelsOut(spec) && pixelsRun(road)) return road == Arithmetic::Bf16 ? outPairPixels : outPixels;
    return road == Arithmetic::Bf16 && pairsOut(spec) ? outPairs : out;
  }
};

std::vector<std::unique_ptr<LayerCase>>& cases() {
  static std::vector<std::unique_ptr<LayerCase>> all;
  return all;
}

const LayerCase* caseNamed(const char* name) {
  for (const auto& c : cases())
    if (std::strcmp(c->spec.name, name) == 0) return c.get();
  return nullptr;
}

zu::conv::TaskPool& pool() {
  static zu::conv::TaskPool p(gThreads);
  return p;
}

// The layer over the pool the way the engine runs it: in bands of rows, or a plane of a single
// band in shares of its output blocks.
void runBackend(LayerCase& c, Arithmetic road) {
  const int tasks = (c.spec.h + kRowsPerTask - 1) / kRowsPerTask;
  const Planes& in = c.source(road);
  Planes& out = c.destination(road);
  const int parts = std::min(gThreads, int(c.layer.blocks.size()));
  if (tasks == 1 && parts > 1)
    return pool().run(parts, [&](int part) { c.layer.runBlockShare(in, 0, out, 0, part, parts, nullptr); });
  pool().run(tasks, [&](int t) {
    c.layer.run(in, 0, out, 0, t * kRowsPerTask, std::min(c.spec.h, (t + 1) * kRowsPerTask));
  });
}

const Arithmetic kRoads[] = {Arithmetic::Float, Arithmetic::Bf16, Arithmetic::Half};

std::string caseName(const char* side, Arithmetic road, const LayerSpec& s) {
  return std::string(side) + "/" + zu::conv::arithmeticName(road) + "/" + s.name;
}

void BM_Backend(benchmark::State& state, LayerCase* c, Arithmetic road) {
  zu::conv::setArithmetic(road);
  runBackend(*c, road);  // warm
  for (auto _ : state) {
    runBackend(*c, road);
    benchmark::DoNotOptimize(c->destination(road).data.data());
  }
  state.counters["Gmadds/s"] = benchmark::Counter(multiplyAdds(c->spec) * double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

#if ZU_BENCH_ONEDNN
// oneDNN's convolution of the same layer: source, weights and destination in the layouts its
// primitive prefers, ReLU fused as a post-op where the layer has it.
struct OneDnnLayer {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::convolution_forward conv;
  dnnl::memory src, weights, bias, dst, dstPlain;

  // type: f32, or bf16 for source, weights and destination (the sums stay f32).
  OneDnnLayer(const LayerCase& c, dnnl::memory::data_type type) {
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    const LayerSpec& s = c.spec;
    const dnnl::memory::dims srcDims{1, s.cin, s.h, s.w}, wDims{s.cout, s.cin, s.kernel, s.kernel},
        bDims{s.cout}, dstDims{1, s.cout, s.h, s.w}, strides{1, 1}, pad{s.kernel / 2, s.kernel / 2};
    const dnnl::memory::desc srcAny(srcDims, type, tag::any), wAny(wDims, type, tag::any),
        bDesc(bDims, dt::f32, tag::x), dstAny(dstDims, type, tag::any);
    dnnl::primitive_attr attr;
    if (s.relu) {
      dnnl::post_ops ops;
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
      attr.set_post_ops(ops);
    }
    const dnnl::convolution_forward::primitive_desc pd(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, srcAny,
                                        wAny, bDesc, dstAny, strides, pad, pad),
        attr, engine);
    conv = dnnl::convolution_forward(pd);
    src = reorderedFrom(c.input, srcDims, tag::nchw, pd.src_desc());
    weights = reorderedFrom(c.weight, wDims, tag::oihw, pd.weights_desc());
    bias = dnnl::memory(bDesc, engine);
    std::memcpy(bias.get_data_handle(), c.bias.data(), c.bias.size() * sizeof(float));
    dst = dnnl::memory(pd.dst_desc(), engine);
    dstPlain = dnnl::memory({dstDims, dt::f32, tag::nchw}, engine);
  }

  dnnl::memory reorderedFrom(const std::vector<float>& plain, const dnnl::memory::dims& dims,
                             dnnl::memory::format_tag plainTag, const dnnl::memory::desc& want) {
    dnnl::memory from({dims, dnnl::memory::data_type::f32, plainTag}, engine);
    std::memcpy(from.get_data_handle(), plain.data(), plain.size() * sizeof(float));
    dnnl::memory to(want, engine);
    dnnl::reorder(from, to).execute(stream, from, to);
    stream.wait();
    return to;
  }

  void run() {
    conv.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}});
    stream.wait();
  }

  // The output in channel-plane order.
  const float* plainOutput() {
    dnnl::reorder(dst, dstPlain).execute(stream, dst, dstPlain);
    stream.wait();
    return static_cast<const float*>(dstPlain.get_data_handle());
  }
};

dnnl::memory::data_type oneDnnType(Arithmetic road) {
  switch (road) {
    case Arithmetic::Bf16:
      return dnnl::memory::data_type::bf16;
    case Arithmetic::Half:
      return dnnl::memory::data_type::f16;
    default:
      return dnnl::memory::data_type::f32;
  }
}

void BM_OneDnn(benchmark::State& state, LayerCase* c, Arithmetic road) {
  std::unique_ptr<OneDnnLayer> made;
  try {
    made = std::make_unique<OneDnnLayer>(*c, oneDnnType(road));
  } catch (const dnnl::error& e) {
    state.SkipWithError((std::string("oneDNN has no ") + zu::conv::arithmeticName(road) +
                         " convolution for this layer here: " + e.what())
                            .c_str());
    return;
  }
  OneDnnLayer& layer = *made;
  layer.run();  // warm
  for (auto _ : state) layer.run();
  state.counters["Gmadds/s"] = benchmark::Counter(multiplyAdds(c->spec) * double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
  // Both compute the same layer: the backend's halves (or bfloat16 pairs) against oneDNN's floats.
  zu::conv::setArithmetic(road);
  runBackend(*c, road);
  const float* ref = layer.plainOutput();
  const size_t plane = size_t(c->spec.h) * c->spec.w;
  std::vector<float> got(plane);
  double worst = 0.0;
  for (int co = 0; co < c->spec.cout; ++co) {
    c->destination(road).copyPlane(co, got.data());
    for (size_t i = 0; i < plane; ++i)
      worst = std::max(worst, double(std::fabs(got[i] - ref[size_t(co) * plane + i])));
  }
  state.counters["max_abs_diff"] = worst;
}
#endif

zu_bench::FmaPeak probePeak(const char* when) {
  const zu_bench::FmaPeak p = zu_bench::measureFmaPeak(gThreads);
  std::printf("multiply-add probe %s: %.1f G/s on %d threads, %s, %zu float lanes\n", when, p.perSecond / 1e9, gThreads,
              p.target.c_str(), p.lanes);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> original(argv, argv + argc + 1);  // the command line as given, for running again
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) {
      gThreads = std::max(1, std::atoi(argv[i + 1]));
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  // oneDNN's OpenMP runtime reads OMP_NUM_THREADS when the library loads, before main: the program
  // runs itself again with the benchmark's thread count in the environment.
  const std::string threads = std::to_string(gThreads);
  const char* omp = std::getenv("OMP_NUM_THREADS");
  if (omp == nullptr || threads != omp) {
    setenv("OMP_NUM_THREADS", threads.c_str(), 1);
    execv("/proc/self/exe", original.data());
    std::fprintf(stderr, "bench_conv_layers: cannot run itself again with OMP_NUM_THREADS=%s\n", threads.c_str());
    return 1;
  }
  zu_bench::printMachine("start");
  const zu_bench::FmaPeak before = probePeak("before the benchmarks");
  for (const LayerSpec& s : kLayers) cases().push_back(std::make_unique<LayerCase>(s));
  for (Arithmetic road : kRoads) {
    if (!zu::conv::arithmeticAvailable(road)) continue;
    for (const auto& c : cases()) {
      benchmark::RegisterBenchmark(caseName("backend", road, c->spec).c_str(), BM_Backend, c.get(), road)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.4);
#if ZU_BENCH_ONEDNN
      benchmark::RegisterBenchmark(caseName("onednn", road, c->spec).c_str(), BM_OneDnn, c.get(), road)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.4);
#endif
    }
  }
  std::vector<char*> args = zu_bench::withInterleavedRepetitions(argc, argv);
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const zu_bench::FmaPeak after = probePeak("after the benchmarks");
  const double peak = std::max(before.perSecond, after.perSecond);
  for (Arithmetic road : kRoads) {
    if (!zu::conv::arithmeticAvailable(road)) continue;
    zu::conv::setArithmetic(road);  // which kernels run the road's layers, for the forms printed
    const double roadPeak = peak * zu::conv::multiplyAddsPerFloatLane(road);
    std::printf("\nper layer, %s arithmetic (%d threads); peak %.1f G multiply-adds/s (the higher of the two float "
                "probes%s)\n",
                zu::conv::arithmeticName(road), gThreads, roadPeak / 1e9,
                road == Arithmetic::Bf16   ? ", doubled: a dot product does two per lane"
                : road == Arithmetic::Half ? ", doubled: a vector holds twice as many halves"
                                           : "");
    for (const LayerSpec& s : kLayers) {
      const double seconds = reporter.seconds(caseName("backend", road, s));
      if (seconds <= 0) continue;
      std::printf("  %-6s %7.3f ms  %5.1f%% of peak", s.name, seconds * 1e3,
                  100.0 * multiplyAdds(s) / seconds / roadPeak);
      // the forms of the planes read and written where they are not halves
      const LayerCase* c = caseNamed(s.name);
      const bool pixels = c != nullptr && c->pixelsRun(road), bf16 = road == Arithmetic::Bf16;
      const auto form = [&](bool pixelSide, bool pairSide) {
        return pixels && pixelSide ? (bf16 ? "pair pixels" : "float pixels") : bf16 && pairSide ? "bfloat16 pairs" : "";
      };
      std::string forms;
      for (const auto& [name, side] : {std::pair{form(pixelsIn(s), pairsIn(s)), "in"},
                                       std::pair{form(pixelsOut(s), pairsOut(s)), "out"}})
        if (*name != 0) forms += (forms.empty() ? "" : ", ") + std::string(name) + " " + side;
      if (!forms.empty()) std::printf(" (%s)", forms.c_str());
#if ZU_BENCH_ONEDNN
      const std::string peer = caseName("onednn", road, s);
      const double peerSeconds = reporter.seconds(peer);
      if (peerSeconds > 0)
        std::printf("   oneDNN %7.3f ms, oneDNN / backend = %.3f, largest output difference %.4f", peerSeconds * 1e3,
                    peerSeconds / seconds, reporter.counter(peer, "max_abs_diff"));
      else
        std::printf("   (oneDNN: no %s convolution here)", zu::conv::arithmeticName(road));
#else
      std::printf("   (built without oneDNN: no peer)");
#endif
      std::printf("\n");
    }
  }
  zu_bench::printMachine("end");
  return 0;
}
