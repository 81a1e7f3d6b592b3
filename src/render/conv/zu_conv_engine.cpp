// The native convolution backend's engine: loads and packs the m4b graph, runs phase A (the
// low-resolution network, one task per item), the basis GEMM and the high-resolution stages on
// its own pool.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/zu_env.h"
#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_dump.h"
#include "render/conv/zu_conv_kernels.h"
#include "render/conv/zu_conv_layers.h"
#include "render/conv/zu_conv_model.h"
#include "render/conv/zu_conv_pool.h"
#include "render/conv/zu_conv_stages.h"

namespace zu {
namespace conv {
namespace {

constexpr int kBasisCols = 3 * 256 * 256;
constexpr int kBasisTasks = 48;
constexpr int kRowsPerTask = 8;

// The layer table: name, H, W, in, in (packed), out, kernel, ReLU.
const LayerSpec kPre{"pre", 32, 32, 85, 88, 96, 1, true};
const LayerSpec kE0{"e0", 32, 32, 96, 96, 96, 3, true};
const LayerSpec kE1{"e1", 16, 16, 96, 96, 144, 3, true};
const LayerSpec kE2{"e2", 8, 8, 144, 144, 192, 3, true};
const LayerSpec kD1{"d1", 16, 16, 336, 336, 144, 3, true};
const LayerSpec kD0{"d0", 32, 32, 240, 240, 96, 3, true};
const LayerSpec kRef{"ref", 64, 64, 96, 96, 48, 3, true};
const LayerSpec kMaskOcc{"maskocc", 64, 64, 48, 48, 23, 3, false};
const LayerSpec kCorr0{"corr0", 256, 256, 7, 8, 24, 3, true};
const LayerSpec kCorr1{"corr1", 256, 256, 24, 24, 24, 3, true};
const LayerSpec kCorr2{"corr2", 256, 256, 24, 24, 12, 3, false};
const LayerSpec kTile0{"tile0", 256, 208, 7, 8, 32, 3, true};
const LayerSpec kTile1{"tile1", 256, 208, 32, 32, 32, 3, true};
const LayerSpec kTile2{"tile2", 256, 208, 32, 32, 32, 3, true};
const LayerSpec kTile3{"tile3", 256, 208, 32, 32, 3, 3, false};

// Seconds between laps of the steady clock.
struct Clock {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last).count();
    last = now;
    return s;
  }
};

// Phase A working planes of one item.
struct PhaseA {
  Planes x85, pre, cat0, pool0, cat1, pool1, e2, d1, d0, up0, ref, maskOcc;
  std::vector<float> gridX, gridY, occ, w64;
  std::vector<float> e2Mean, mlpHidden;  // the basis-weight MLP's working memory
  PhaseA() {
    x85.allocate(88, 32, 32);
    pre.allocate(96, 32, 32);
    cat0.allocate(240, 32, 32);  // up2(d1) in 0..143, e0 in 144..239
    pool0.allocate(96, 16, 16);
    cat1.allocate(336, 16, 16);  // up2(e2) in 0..191, e1 in 192..335
    pool1.allocate(144, 8, 8);
    e2.allocate(192, 8, 8);
    d1.allocate(144, 16, 16);
    d0.allocate(96, 32, 32);
    up0.allocate(96, 64, 64);
    ref.allocate(48, 64, 64);
    maskOcc.allocate(23, 64, 64);
    gridX.assign(4096, 0.0f);
    gridY.assign(4096, 0.0f);
    occ.assign(4096, 0.0f);
    w64.assign(64, 0.0f);
  }
};

// A tile's columns [0, 56) are the image columns of its left neighbour's [152, 208). The output of
// the l-th layer of the tile chain (l = 1 to 4) at a column depends on the tile's input up to l
// columns away, so the two tiles agree there on columns [l, 56 - l) and differ only nearer their
// edges, where one of them sees its zero border. A tile with a left neighbour therefore copies each
// layer's columns [kSharedFrom, kSharedTo) from the neighbour and computes the rest.
constexpr int kSharedFrom = 16, kSharedTo = 48, kShared = kSharedTo - kSharedFrom;
constexpr int kTileChain = 4;
static_assert(kTileW - kTileStep >= kSharedTo + kTileChain && kSharedFrom >= kTileChain, "shared columns");

// High-resolution working memory, used by one item at a time.
struct HighRes {
  std::vector<float> source;  // the item's P widened to floats, which the warp gathers from
  std::vector<uint16_t> occ512, warped, refined;
  // tileC holds tile2's output where tileA and tileB hold pixel planes (else tileA does).
  Planes corrIn, c0, c1, c2, tileIn, tileA, tileB, tileC, tileOut;
  // Each tile layer's output columns [152 + kSharedFrom, 152 + kSharedTo), kept for the next tile.
  Planes shared[kTileChain];
  std::vector<float> acc;
  HighRes() {
    source.assign(3 * kPlane512, 0.0f);
    occ512.assign(kPlane512, 0);
    warped.assign(3 * kPlane512, 0);
    refined.assign(3 * kPlane512, 0);
    corrIn.allocate(8, 256, 256);
    c0.allocate(24, 256, 256);
    c1.allocate(24, 256, 256);
    c2.allocate(12, 256, 256);
    tileIn.allocate(8, kTileH, kTileW);
    tileA.allocate(32, kTileH, kTileW);
    tileB.allocate(32, kTileH, kTileW);
    tileOut.allocate(3, kTileH, kTileW);
    for (int l = 0; l < kTileChain; ++l) shared[l].allocate(l + 1 < kTileChain ? 32 : 3, kTileH, kShared);
    acc.assign(3 * kPlane512, 0.0f);
  }
  // The form of the inputs of the correction and tile chains and of the planes between their
  // layers: bfloat16 pairs on the bf16 road, else halves. Between the first three tile layers,
  // where a channel-lane kernel runs them, pixel planes instead (pair pixels on the bf16 road, float
  // pixels on the float road), so none of them transposes its output or widens its input. The
  // planes change form only when the road does.
  enum class Form { Halves, Pairs, Pixels, PairPixels };
  void useForm(Form f) {
    if (f == form) return;
    form = f;
    const bool pairs = f == Form::Pairs || f == Form::PairPixels, pixels = f == Form::Pixels || f == Form::PairPixels;
    const auto shape = [pairs](Planes& p, int channels, int height, int width) {
      if (pairs)
        p.allocatePairs(channels, height, width);
      else
        p.allocate(channels, height, width);
    };
    const auto pixelShape = [&](Planes& p, int width) {
      if (f == Form::PairPixels)
        p.allocatePairPixels(kTileH, width);
      else if (f == Form::Pixels)
        p.allocatePixels(kTileH, width);
      else
        shape(p, 32, kTileH, width);
    };
    shape(corrIn, 8, 256, 256);
    shape(c0, 24, 256, 256);
    shape(c1, 24, 256, 256);
    shape(tileIn, 8, kTileH, kTileW);
    pixelShape(tileA, kTileW);
    pixelShape(tileB, kTileW);
    if (pixels)
      shape(tileC, 32, kTileH, kTileW);
    else
      tileC = Planes{};
    for (int l = 0; l + 1 < kTileChain; ++l) {
      if (l < 2)
        pixelShape(shared[l], kShared);
      else
        shape(shared[l], 32, kTileH, kShared);
    }
  }
  // The plane tile2 writes and tile3 reads.
  Planes& tileMid() { return form == Form::Pixels || form == Form::PairPixels ? tileC : tileA; }
  Form form = Form::Halves;
};

const Tensor& need(const OnnxWeights& w, const std::string& name) { return w.initializers.at(name); }

// A tensor the engine reads whole, with the element count it must have.
const std::vector<float>& exact(const OnnxWeights& w, const std::string& name, size_t count) {
  const Tensor& t = need(w, name);
  if (t.count() != count) throw std::runtime_error(packingMessage(name, count, 0, t.count(), 0));
  return t.data;
}

class Engine final : public ConvBackend {
 public:
  Engine(const std::string& path, int threads);
  int batch() const override { return batch_; }
  const ConvStageTimes& times() const { return times_; }
  ConvStageWork work() const;
  void render(const uint16_t* const* pooled, const uint16_t* const* P, const float* ks, const float* kd, int n,
              float* out) override;

 private:
  // spread: the item has the pool to itself, and each layer's rows are spread over it; else the
  // item runs whole on pool thread `thread`.
  void phaseA(int item, const uint16_t* pooled, const float* ks, const float* kd, bool spread, int thread);
  void basisGemmAll(int n);
  void highRes(int item, const uint16_t* P, float* out);
  // Tile t's four layers, from h.tileIn to h.tileOut; columns it shares with its left neighbour
  // (the tile before it) are copied from that neighbour's.
  void tileChain(int t);
  // body(i0, i1), or body(i0, i1, memory) with the kernel memory of the thread running it.
  template <class Body>
  void runBand(const Body& body, int i0, int i1, int thread) {
    if constexpr (std::is_invocable_v<const Body&, int, int, KernelMemory&>)
      body(i0, i1, memory_[size_t(thread)]);
    else
      body(i0, i1);
  }
  // Runs body over [0, rows) in bands of kRowsPerTask rows on the pool.
  template <class Body>
  void rows(int count, const Body& body);
  // body over [0, count) (rows, or channels): in bands on the pool when spread, else at once on
  // this thread, pool thread `thread`.
  template <class Body>
  void inBands(int count, bool spread, int thread, const Body& body) {
    if (spread)
      rows(count, body);
    else
      runBand(body, 0, count, thread);
  }
  // Every row of a layer: in bands on the pool when spread, else on this thread. A plane of a
  // single band spreads its output blocks over the pool instead.
  void convRows(const ConvLayer& L, const Planes& in, int inChannel, Planes& out, int outChannel, bool spread,
                int thread) {
    const int parts = std::min(pool_.threads(), int(L.blocks.size()));
    if (spread && L.h <= kRowsPerTask && parts > 1)
      return pool_.run(parts, [&](int part, int t) {
        L.runBlockShare(in, inChannel, out, outChannel, part, parts, &memory_[size_t(t)]);
      });
    inBands(L.h, spread, thread,
            [&](int y0, int y1, KernelMemory& m) { L.run(in, inChannel, out, outChannel, y0, y1, &m); });
  }
  void convRows(const ConvLayer& L, const Planes& in, Planes& out) { convRows(L, in, 0, out, 0, true, 0); }
  // Sizes every thread's kernel memory for every band the engine runs.
  void reserveKernelMemory();

  int batch_ = 0;
  ConvLayer pre_, e0_, e1_, e2_, d1_, d0_, ref_, maskOcc_, corr0_, corr1_, corr2_, tile0_, tile1_, tile2_, tile3_;
  std::vector<float> grid32_, grid64_, feather_, norm_, mlpW1_, mlpB1_, mlpW2_, mlpB2_;
  std::vector<uint16_t> basis_;      // 64 x 196608 halves
  std::vector<uint16_t> w64Half_;    // rows padded to a multiple of 4, x 64
  std::vector<uint16_t> basisImgs_;  // the same rows x 196608
  std::vector<std::unique_ptr<PhaseA>> items_;
  HighRes hr_;
  StageDump dump_;
  ConvStageTimes times_;
  TaskPool pool_;
  std::vector<KernelMemory> memory_;  // one per pool thread
};

Engine::Engine(const std::string& path, int threads) : pool_(std::max(threads, 1)) {
  const OnnxWeights w = loadOnnx(path);
  M4bNames names;
  const std::string reason = m4bResolve(w, names);
  if (!reason.empty()) throw std::runtime_error(notM4bMessage(reason));
  pre_ = packConv(kPre, need(w, names.preWeight), need(w, names.preBias));
  e0_ = packConv(kE0, need(w, "s.e0.conv.weight"), need(w, "s.e0.conv.bias"));
  e1_ = packConv(kE1, need(w, "s.e1.conv.weight"), need(w, "s.e1.conv.bias"));
  e2_ = packConv(kE2, need(w, "s.e2.conv.weight"), need(w, "s.e2.conv.bias"));
  d1_ = packConv(kD1, need(w, "s.d1.conv.weight"), need(w, "s.d1.conv.bias"));
  d0_ = packConv(kD0, need(w, "s.d0.conv.weight"), need(w, "s.d0.conv.bias"));
  ref_ = packConv(kRef, need(w, "s.ref.conv.weight"), need(w, "s.ref.conv.bias"));
  maskOcc_ = packConvPair(kMaskOcc, need(w, "s.mask.weight"), need(w, "s.mask.bias"), need(w, "s.occ.weight"),
                          need(w, "s.occ.bias"), kMaskChannels);
  corr0_ = packConv(kCorr0, need(w, "s.corr.0.conv.weight"), need(w, "s.corr.0.conv.bias"));
  corr1_ = packConv(kCorr1, need(w, "s.corr.1.conv.weight"), need(w, "s.corr.1.conv.bias"));
  corr2_ = packConv(kCorr2, need(w, "s.corr.2.weight"), need(w, "s.corr.2.bias"));
  tile0_ = packConv(kTile0, need(w, "s.tile.0.conv.weight"), need(w, "s.tile.0.conv.bias"));
  tile1_ = packConv(kTile1, need(w, "s.tile.1.conv.weight"), need(w, "s.tile.1.conv.bias"));
  tile2_ = packConv(kTile2, need(w, "s.tile.2.conv.weight"), need(w, "s.tile.2.conv.bias"));
  tile3_ = packConv(kTile3, need(w, "s.tile.3.weight"), need(w, "s.tile.3.bias"));
  grid32_ = exact(w, names.grid32, 32 * 32 * 2);
  grid64_ = exact(w, "s.grid64", 64 * 64 * 2);
  feather_ = exact(w, "s.feather", size_t(kTileH) * kTileW);
  mlpW1_ = exact(w, "s.wmlp.0.weight", 128 * 192);
  mlpB1_ = exact(w, "s.wmlp.0.bias", 128);
  mlpW2_ = exact(w, "s.wmlp.2.weight", 64 * 128);
  mlpB2_ = exact(w, "s.wmlp.2.bias", 64);
  const std::vector<float>& basis = exact(w, names.basis, size_t(64) * kBasisCols);
  basis_.resize(basis.size());
  for (size_t i = 0; i < basis.size(); ++i) basis_[i] = half::fromFloat(basis[i]);
  norm_.resize(kPlane512);
  featherNorm(feather_.data(), norm_.data());

  if (w.pooledDims.empty() || w.pooledDims[0] < 1 || w.pooledDims[0] > 1024)
    throw std::runtime_error("zu_conv: pooled64 input has no fixed batch — refusing to pack");
  batch_ = int(w.pooledDims[0]);
  for (int i = 0; i < batch_; ++i) items_.push_back(std::make_unique<PhaseA>());
  const int rows4 = (batch_ + 3) / 4 * 4;
  w64Half_.assign(size_t(rows4) * 64, 0);
  basisImgs_.assign(size_t(rows4) * kBasisCols, 0);
  reserveKernelMemory();
}

void Engine::reserveKernelMemory() {
  KernelMemory need;
  const int threads = pool_.threads();
  for (const ConvLayer* L : {&pre_, &e0_, &e1_, &e2_, &d1_, &d0_, &ref_, &maskOcc_}) {
    L->reserve(need, kRowsPerTask);
    if (batch_ >= threads) L->reserve(need, L->h);  // an item of a batch runs each layer whole
  }
  for (const ConvLayer* L : {&corr0_, &corr1_, &corr2_, &tile0_, &tile1_, &tile2_, &tile3_})
    L->reserve(need, kRowsPerTask);
  reserveBasisGemm(need, int(w64Half_.size() / 64), 64);
  memory_.assign(size_t(threads), need);
}

ConvStageWork Engine::work() const {
  ConvStageWork w;
  for (const ConvLayer* L : {&pre_, &e0_, &e1_, &e2_, &d1_, &d0_, &ref_, &maskOcc_}) w.phaseA += L->multiplyAdds();
  w.basisGemm = 64.0 * kBasisCols;
  for (const ConvLayer* L : {&corr0_, &corr1_, &corr2_}) w.correction += L->multiplyAdds();
  for (const ConvLayer* L : {&tile0_, &tile1_, &tile2_, &tile3_}) w.tiles += kTiles * L->multiplyAdds();
  return w;
}

template <class Body>
void Engine::rows(int count, const Body& body) {
  const int tasks = (count + kRowsPerTask - 1) / kRowsPerTask;
  pool_.run(tasks, [&](int t, int thread) {
    runBand(body, t * kRowsPerTask, std::min(count, (t + 1) * kRowsPerTask), thread);
  });
}

void Engine::phaseA(int item, const uint16_t* pooled, const float* ks, const float* kd, bool spread, int thread) {
  PhaseA& a = *items_[size_t(item)];
  const StageDump* d = item == 0 && dump_.enabled() ? &dump_ : nullptr;
  pooledInto(pooled, a.x85);
  inBands(32, spread, thread, [&](int y0, int y1) { keypointHeat(grid32_.data(), ks, kd, a.x85, y0, y1); });
  convRows(pre_, a.x85, 0, a.pre, 0, spread, thread);
  if (d) d->planes("pre_relu", a.pre, 0, 96);
  convRows(e0_, a.pre, 0, a.cat0, 144, spread, thread);
  if (d) d->planes("e0_relu", a.cat0, 144, 96);
  inBands(96, spread, thread, [&](int c0, int c1) { maxPool2(a.cat0, 144 + c0, c1 - c0, a.pool0, c0); });
  convRows(e1_, a.pool0, 0, a.cat1, 192, spread, thread);
  if (d) d->planes("e1_relu", a.cat1, 192, 144);
  inBands(144, spread, thread, [&](int c0, int c1) { maxPool2(a.cat1, 192 + c0, c1 - c0, a.pool1, c0); });
  convRows(e2_, a.pool1, 0, a.e2, 0, spread, thread);
  if (d) d->planes("e2_relu", a.e2, 0, 192);
  inBands(192, spread, thread, [&](int c0, int c1) { upsample2(a.e2, c0, c1 - c0, a.cat1, c0); });
  convRows(d1_, a.cat1, 0, a.d1, 0, spread, thread);
  if (d) d->planes("d1_relu", a.d1, 0, 144);
  inBands(144, spread, thread, [&](int c0, int c1) { upsample2(a.d1, c0, c1 - c0, a.cat0, c0); });
  convRows(d0_, a.cat0, 0, a.d0, 0, spread, thread);
  if (d) d->planes("d0_relu", a.d0, 0, 96);
  inBands(96, spread, thread, [&](int c0, int c1) { upsample2(a.d0, c0, c1 - c0, a.up0, c0); });
  convRows(ref_, a.up0, 0, a.ref, 0, spread, thread);
  if (d) d->planes("ref_relu", a.ref, 0, 48);
  convRows(maskOcc_, a.ref, 0, a.maskOcc, 0, spread, thread);
  if (d) d->planes("mask_conv", a.maskOcc, 0, kMaskChannels);
  inBands(64, spread, thread, [&](int y0, int y1) {
    maskGrid(a.maskOcc, grid64_.data(), ks, kd, a.gridX.data(), a.gridY.data(), a.occ.data(), y0, y1);
  });
  basisWeights(a.e2, mlpW1_, mlpB1_, mlpW2_, mlpB2_, a.w64.data(), a.e2Mean, a.mlpHidden);
  if (d) {
    d->floats("occ_sig", a.occ.data(), a.occ.size());
    std::vector<float> grid(8192);
    for (int p = 0; p < 4096; ++p) grid[size_t(p) * 2] = a.gridX[size_t(p)], grid[size_t(p) * 2 + 1] = a.gridY[size_t(p)];
    d->floats("grid_add", grid.data(), grid.size());
    d->floats("w64", a.w64.data(), a.w64.size());
  }
}

void Engine::basisGemmAll(int n) {
  const int rows4 = (n + 3) / 4 * 4;
  std::fill(w64Half_.begin(), w64Half_.end(), uint16_t(0));
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 64; ++k) w64Half_[size_t(i) * 64 + k] = half::fromFloat(items_[size_t(i)]->w64[size_t(k)]);
  const size_t span = kBasisCols / kBasisTasks;
  pool_.run(kBasisTasks, [&](int t, int thread) {
    basisGemm(w64Half_.data(), rows4, 64, basis_.data(), kBasisCols, size_t(t) * span, size_t(t + 1) * span,
              basisImgs_.data(), memory_[size_t(thread)]);
  });
}

void Engine::tileChain(int t) {
  HighRes& h = hr_;
  const ConvLayer* layers[kTileChain] = {&tile0_, &tile1_, &tile2_, &tile3_};
  Planes* planes[kTileChain + 1] = {&h.tileIn, &h.tileA, &h.tileB, &h.tileMid(), &h.tileOut};
  const bool left = t % 3 != 0, right = t % 3 != 2;
  for (int l = 0; l < kTileChain; ++l) {
    const ConvLayer& L = *layers[l];
    const Planes& in = *planes[l];
    Planes& out = *planes[l + 1];
    Planes& shared = h.shared[l];
    rows(kTileH, [&](int y0, int y1, KernelMemory& m) {
      if (left) {
        L.runColumns(in, 0, out, 0, y0, y1, 0, kSharedFrom, &m);
        L.runColumns(in, 0, out, 0, y0, y1, kSharedTo, kTileW, &m);
        out.copyColumns(shared, 0, kSharedFrom, kShared, y0, y1);
      } else {
        L.run(in, 0, out, 0, y0, y1, &m);
      }
      if (right) shared.copyColumns(out, kTileStep + kSharedFrom, 0, kShared, y0, y1);
    });
  }
}

void Engine::highRes(int item, const uint16_t* P, float* out) {
  Clock clock;
  PhaseA& a = *items_[size_t(item)];
  HighRes& h = hr_;
  const StageDump* d = item == 0 && dump_.enabled() ? &dump_ : nullptr;
  const uint16_t* basisImg = basisImgs_.data() + size_t(item) * kBasisCols;
  if (d) d->halves("basisimg", basisImg, kBasisCols);
  rows(kCrop, [&](int y0, int y1) {
    for (int c = 0; c < 3; ++c) {
      const size_t at = size_t(c) * kPlane512 + size_t(y0) * kCrop;
      simd::f16ToF32(P + at, h.source.data() + at, size_t(y1 - y0) * kCrop);
    }
  });
  rows(kCrop, [&](int y0, int y1) {
    occ512Rows(a.occ.data(), y0, y1, h.occ512.data());
    warpRows(h.source.data(), a.gridX.data(), a.gridY.data(), y0, y1, h.warped.data());
  });
  if (d) {
    d->halves("occ512", h.occ512.data(), h.occ512.size());
    d->halves("warped", h.warped.data(), h.warped.size());
  }
  // The chains' planes take the form the road in effect runs them in (see HighRes::useForm).
  const PackedBlock* tile1 = tile1_.blocks.data();
  const size_t tile1Blocks = tile1_.blocks.size();
  h.useForm(pairLanesRun(tile1, tile1Blocks, tile1_.kernel)    ? HighRes::Form::PairPixels
            : bf16Runs(tile1, tile1Blocks)                     ? HighRes::Form::Pairs
            : floatLanesRun(tile1, tile1Blocks, tile1_.kernel) ? HighRes::Form::Pixels
                                                               : HighRes::Form::Halves);
  rows(256, [&](int y0, int y1) {
    correctionInputRows(h.warped.data(), basisImg, h.occ512.data(), y0, y1, h.corrIn);
  });
  times_.warp += clock.lap();
  convRows(corr0_, h.corrIn, h.c0);
  if (d) d->planes("corr0_relu", h.c0, 0, 24);
  convRows(corr1_, h.c0, h.c1);
  if (d) d->planes("corr1_relu", h.c1, 0, 24);
  convRows(corr2_, h.c1, h.c2);
  if (d) d->planes("corr2_conv", h.c2, 0, 12);
  times_.correction += clock.lap();
  rows(kCrop, [&](int y0, int y1) { refinedRows(h.occ512.data(), h.warped.data(), h.c2, y0, y1, h.refined.data()); });
  if (d) d->halves("refined", h.refined.data(), h.refined.size());
  times_.warp += clock.lap();
  for (int t = 0; t < kTiles; ++t) {
    rows(kTileH, [&](int y0, int y1) {
      tileInputRows(h.refined.data(), h.warped.data(), h.occ512.data(), t, y0, y1, h.tileIn);
    });
    tileChain(t);
    if (d) {
      d->planes(("tile2_relu_t" + std::to_string(t)).c_str(), h.tileMid(), 0, 32);
      d->planes(("tile3_conv_t" + std::to_string(t)).c_str(), h.tileOut, 0, 3);
    }
    rows(kTileH, [&](int y0, int y1) { featherAccumulateRows(h.tileOut, feather_.data(), t, y0, y1, h.acc.data()); });
  }
  times_.tiles += clock.lap();
  rows(kCrop, [&](int y0, int y1) { finalRows(h.refined.data(), h.acc.data(), norm_.data(), y0, y1, out); });
  times_.warp += clock.lap();
  if (d) d->floats("rgb", out, 3 * kPlane512);
}

void Engine::render(const uint16_t* const* pooled, const uint16_t* const* P, const float* ks, const float* kd, int n,
                    float* out) {
  if (n < 1 || n > batch_) throw std::runtime_error("zu_conv: bad n");
  Clock clock;
  // Fewer items than threads: one item after another, each layer's rows over the whole pool.
  // Otherwise one item per task.
  if (n < pool_.threads())
    for (int i = 0; i < n; ++i) phaseA(i, pooled[i], ks + size_t(i) * 63, kd + size_t(i) * 63, true, 0);
  else
    pool_.run(n, [&](int i, int thread) {
      phaseA(i, pooled[i], ks + size_t(i) * 63, kd + size_t(i) * 63, false, thread);
    });
  times_.phaseA += clock.lap();
  basisGemmAll(n);
  times_.basisGemm += clock.lap();
  for (int i = 0; i < n; ++i) highRes(i, P[i], out + size_t(i) * 3 * kPlane512);
  ++times_.renders;
  times_.items += n;
}

}  // namespace
}  // namespace conv

ConvStageTimes convStageTimes(const ConvBackend& backend) {
  const auto* e = dynamic_cast<const conv::Engine*>(&backend);
  return e ? e->times() : ConvStageTimes{};
}

ConvStageWork convStageWork(const ConvBackend& backend) {
  const auto* e = dynamic_cast<const conv::Engine*>(&backend);
  return e ? e->work() : ConvStageWork{};
}

bool ConvBackend::available() { return true; }

std::string ConvBackend::unsupportedReason(const std::string& path) {
  try {
    const conv::OnnxWeights w = conv::loadOnnx(path);
    conv::M4bNames names;
    const std::string reason = conv::m4bResolve(w, names);
    return reason.empty() ? std::string() : conv::notM4bMessage(reason);
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool ConvBackend::graphSupported(const std::string& path) { return unsupportedReason(path).empty(); }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string& path, int threads) {
  if (!available()) throw std::runtime_error("zu_conv: fp16 NEON not supported on this CPU");
  // ZU_CONV_ARITHMETIC switches the process to another arithmetic road ("float" for hosts that
  // want the reference's sums); unset, the road in effect stays.
  if (const char* request = env::nonEmpty("ZU_CONV_ARITHMETIC")) conv::setArithmetic(conv::parseArithmetic(request));
  return std::make_unique<conv::Engine>(path, threads);
}

}  // namespace zu
