/*
 * Turns windows of audio samples into speech features by normalising them and running ONNX
 * sessions that the whole process shares. A caller normalises a window, runs it through the long
 * encoder or the short trunk, then picks frames out of the long output or passes converted trunk
 * output to the head. Networks are created on first request under a mutex and stay loaded, so
 * callers get non-owning pointers. Session runs go through the owner-thread helper, and their
 * results land directly in the caller's buffer when the model declares a matching fixed shape, or
 * are checked and copied otherwise.
 */
#include "base/zu_log.h"
#include "audio/zu_a2x_w2v.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "audio/zu_a2x_lanes.h"
#include "audio/zu_a2x_ort.h"
#include "base/zu_env.h"
#include "base/zu_ort_env.h"
#include "base/zu_simd.h"

namespace zu::a2x {
namespace {

size_t elementCount(const std::vector<int64_t>& shape) {
  // An empty shape counts as 0 elements, not as the one element of a scalar, so it fails the
  // constructors' size comparisons.
  if (shape.empty()) return 0;
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace

// The order of additions is part of the result. Summing 5 values at once gives the same bits as
// summing the first 2 and passing that sum as start for the other 3.
double sequentialSum(const float* x, size_t n, double start) {
  double sum = start;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  return sum;
}

namespace {

// float(sum / n) for the sum of squared deviations, which is all the scale depends on. The sum is
// defined as the left-to-right double sum; a sum in independent lanes lies within
// (n - 1) * 2^-53 of the same exact total as the ordered one (all terms are non-negative), so
// when both ends of a wider interval round to the same float the ordered sum rounds to it too
// (the rounding is monotone). Only when they straddle a rounding boundary is the ordered loop run.
float meanSquaredDeviation(const float* x, size_t n, double m) {
  const double fast = dispatchedLanes().laneSquaredDeviations(x, n, m);
  const double dn = static_cast<double>(n);
  if (std::isfinite(fast)) {
    // For n = 128000 the slack is about 1.1e-10 of the sum, while neighbouring floats lie about
    // 6e-8 to 1.2e-7 apart in relative terms, so both ends nearly always round alike. An infinite
    // or NaN fast sum skips this test and takes the ordered loop.
    const double slack = fast * (dn + 16.0) * 0x1p-50;  // 8x the bound on either summation's error
    const float lo = static_cast<float>((fast - slack) / dn);
    const float hi = static_cast<float>((fast + slack) / dn);
    if (lo == hi) return lo;
  }
  double sq = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double d = x[j] - m;
    sq += d * d;
  }
  return static_cast<float>(sq / dn);
}

}  // namespace

// Needs n above 0, because the mean divides by it. The mean and scale are complete before the
// first write to dst, which is what lets dst be src.
void normalizeWindowWithSum(const float* src, float* dst, size_t n, double sum) {
  const double m = sum / static_cast<double>(n);
  const float v = meanSquaredDeviation(src, n, m);
  // The 1e-7 keeps the scale finite for a constant window: v = 0 gives s of about 3162 instead of
  // a division by zero.
  const float s = 1.0f / std::sqrt(v + 1e-7f);
  dispatchedLanes().scaleDeviations(src, dst, n, m, static_cast<double>(s));
}

void normalizeWindow(float* x, size_t n) { normalizeWindowWithSum(x, x, n, sequentialSum(x, n, 0.0)); }

float halfRoundFtz(float x) {
  const uint16_t h = zu::f32ToF16(x);
  // A zero exponent field means a zero or subnormal half, and both become a zero of the same sign:
  // 3e-5 gives 0 and -3e-5 gives -0. The test follows the rounding, so a value that rounds up to
  // 2^-14 is kept.
  if (((h >> 10) & 0x1f) == 0) return (h & 0x8000) ? -0.0f : 0.0f;
  float out;
  zu::halfToFloat(&h, &out, 1);
  return out;
}

// Narrows, flushes and widens piece by piece; n = 5000 is handled as 2048, 2048 and 904 values. A
// piece is held entirely in half before dst is written, so dst may be src.
void halfRoundFtz(const float* src, float* dst, size_t n) {
  // In pieces small enough that the halves stay in the first-level cache between the passes.
  constexpr size_t kPiece = 2048;
  uint16_t half[kPiece];
  for (size_t at = 0; at < n; at += kPiece) {
    const size_t m = std::min(kPiece, n - at);
    zu::simd::f32ToF16(src + at, half, m);
    dispatchedLanes().flushHalves(half, m);
    zu::simd::f16ToF32(half, dst + at, m);
  }
}

// Gathers one frame from 12 separate places, since the encoder output is ordered by layer first.
// For j = 3 and l = 2 the source starts at (2 * 200 + 3) * 768 = 309504 and the destination at 2 *
// 768 = 1536.
void takeLongWindowFrame(const float* emb, int j, float* row) {
  for (int l = 0; l < kLayers; ++l)
    halfRoundFtz(emb + (static_cast<size_t>(l) * kLongFrames + static_cast<size_t>(j)) * kChannels,
                 row + static_cast<size_t>(l) * kChannels, kChannels);
}

// ---------------------------------------------------------------- shared 8 s encoder
SharedW2v8::SharedW2v8(const std::string& path, int threads)
    : path_(path), env_(ort::makeEnv("zu_a2x_w2v")) {
  Ort::SessionOptions options = zu_a2x_session_options(threads, "w2v");
  session_ = zu_a2x_open_session(env_, path, options);
  Ort::AllocatorWithDefaultOptions alloc;
  // The allocated name is freed at the end of this statement, so it is copied into a string the
  // object owns.
  outName_ = session_->GetOutputNameAllocated(0, alloc).get();
  outShape_ = fixedOutputShape(*session_, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // A declared shape that does not come to 1843200 values is dropped, which sends run() down the
  // path that checks the real output before copying.
  if (elementCount(outShape_) != static_cast<size_t>(kLayers) * kLongFrames * kChannels) outShape_.clear();
}

void SharedW2v8::run(float* window, std::vector<float>& emb) {
  const int64_t shape[2] = {1, kLongWindow};
  const size_t want = static_cast<size_t>(kLayers) * kLongFrames * kChannels;
  emb.resize(want);
  // The tensor wraps window without copying it, so the samples must stay in place and unchanged
  // until the run has ended.
  Ort::Value in = Ort::Value::CreateTensor<float>(cpuMemory(), window, kLongWindow, shape, 2);
  const char* inName = "input_values";
  const char* outName = outName_.c_str();
  zu_a2x_on_owner_thread([&] {
    if (!outShape_.empty()) {
      Ort::Value out = Ort::Value::CreateTensor<float>(cpuMemory(), emb.data(), want, outShape_.data(), outShape_.size());
      timedRun(*session_, &inName, &in, 1, &outName, &out, 1);
      return;
    }
    std::vector<Ort::Value> out = timedRun(*session_, &inName, &in, 1, &outName, 1);
    // The count is checked before the copy because memcpy takes want values whatever the model
    // returned. On a throw emb already has its full size but holds no valid features.
    if (out[0].GetTensorTypeAndShapeInfo().GetElementCount() != want)
      throw std::runtime_error("w2v: audio_emb holds " +
                               std::to_string(out[0].GetTensorTypeAndShapeInfo().GetElementCount()) +
                               " values, expected 12 x 200 x 768");
    std::memcpy(emb.data(), out[0].GetTensorData<float>(), want * sizeof(float));
  });
}

namespace {
// Guards both the encoder pointer and the error text, so w2vLoadError() cannot read the text while
// a load is changing it.
std::mutex gW2vMutex;
std::unique_ptr<SharedW2v8> gW2v;
std::string gW2vError;
}  // namespace

// The lock is held through the load, so concurrent first callers wait for one session instead of
// creating several. A failure leaves gW2v empty and the next call tries again. Once loaded, path
// and threads are ignored.
SharedW2v8* getSharedW2v(const std::string& path, int threads) {
  std::lock_guard<std::mutex> lk(gW2vMutex);
  if (gW2v) return gW2v.get();
  try {
    if (path.empty()) throw std::runtime_error("no encoder path");
    gW2v = std::make_unique<SharedW2v8>(path, threads);
    gW2vError.clear();
  } catch (const std::exception& e) {
    gW2vError = e.what();
    return nullptr;
  }
  return gW2v.get();
}

std::string w2vLoadError() {
  std::lock_guard<std::mutex> lk(gW2vMutex);
  return gW2vError;
}

// ---------------------------------------------------------------- short-window pair
ShortWindowPair::ShortWindowPair(const std::string& trunk, const std::string& head, int threads)
    : env_(ort::makeEnv("zu_a2x_w2v")) {
  Ort::SessionOptions options = zu_a2x_session_options(threads, "w2v");
  trunk_ = zu_a2x_open_session(env_, trunk, options);
  head_ = zu_a2x_open_session(env_, head, options);
  Ort::AllocatorWithDefaultOptions alloc;
  trunkOut_ = trunk_->GetOutputNameAllocated(0, alloc).get();
  const std::vector<int64_t> shape = trunk_->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  // A dynamic length is reported as a non-positive dimension and leaves lt_ at 0 until the first
  // run supplies it.
  if (shape.size() == 3 && shape[2] > 0) lt_ = static_cast<int>(shape[2]);
  // Outputs whose shapes are declared in full are bound to the caller's buffers.
  trunkShape_ = fixedOutputShape(*trunk_, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  // runTrunk() takes LT from index 2 and sizes its buffer with kTrunkChannels, so a shape with
  // another rank or channel count must not be bound.
  if (trunkShape_.size() != 3 || trunkShape_[1] != kTrunkChannels) trunkShape_.clear();
  headShape_ = fixedOutputShape(*head_, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (elementCount(headShape_) != static_cast<size_t>(kBlock) * kFeatWidth) headShape_.clear();
}

// Takes LT from the declared shape, or from the result of the run when none was kept. An exception
// from the checks leaves lt_ unchanged, and trunk is resized only after they pass.
int ShortWindowPair::runTrunk(float* window, std::vector<uint16_t>& trunk) {
  const int64_t shape[2] = {1, kShortWindow};
  Ort::Value in = Ort::Value::CreateTensor<float>(cpuMemory(), window, kShortWindow, shape, 2);
  const char* inName = "input_values";
  const char* outName = trunkOut_.c_str();
  int lt = 0;
  zu_a2x_on_owner_thread([&] {
    if (!trunkShape_.empty()) {
      lt = static_cast<int>(trunkShape_[2]);
      trunk.resize(static_cast<size_t>(kTrunkChannels) * lt);
      // The halves are stored as plain uint16_t, so the element type is named explicitly and this
      // overload takes the size in bytes: LT = 100 means 64000 values and 128000 bytes.
      Ort::Value out = Ort::Value::CreateTensor(cpuMemory(), trunk.data(), trunk.size() * sizeof(uint16_t), trunkShape_.data(),
                                                trunkShape_.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
      timedRun(*trunk_, &inName, &in, 1, &outName, &out, 1);
      return;
    }
    std::vector<Ort::Value> res = timedRun(*trunk_, &inName, &in, 1, &outName, 1);
    Ort::TensorTypeAndShapeInfo info = res[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> dims = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || dims.size() != 3 || dims[1] != kTrunkChannels)
      throw std::runtime_error("w2v_win: trunk output is not a [1, 640, LT] half tensor");
    lt = lt_.load();
    // The first run fixes LT for the life of the object. Later runs must match it, so callers may
    // rely on one length.
    if (lt == 0) {
      lt = static_cast<int>(dims[2]);
      lt_ = lt;
    }
    if (dims[2] != lt) throw std::runtime_error("w2v_win: trunk output length changed between runs");
    trunk.resize(static_cast<size_t>(kTrunkChannels) * lt);
    std::memcpy(trunk.data(), res[0].GetTensorData<Ort::Float16_t>(), trunk.size() * sizeof(uint16_t));
  });
  return lt;
}

// The batch is fixed at 8 rows: x must hold 5120 floats and emb must have room for 73728. A
// shorter block has to be filled up by the caller.
void ShortWindowPair::runHead(float* x, float* emb) {
  const int64_t shape[2] = {kBlock, kTrunkChannels};
  const size_t want = static_cast<size_t>(kBlock) * kFeatWidth;
  Ort::Value in = Ort::Value::CreateTensor<float>(cpuMemory(), x, kBlock * kTrunkChannels, shape, 2);
  const char* inName = "x";
  const char* outName = "emb";
  zu_a2x_on_owner_thread([&] {
    if (!headShape_.empty()) {
      Ort::Value out = Ort::Value::CreateTensor<float>(cpuMemory(), emb, want, headShape_.data(), headShape_.size());
      timedRun(*head_, &inName, &in, 1, &outName, &out, 1);
      return;
    }
    std::vector<Ort::Value> res = timedRun(*head_, &inName, &in, 1, &outName, 1);
    if (res[0].GetTensorTypeAndShapeInfo().GetElementCount() != want)
      throw std::runtime_error("w2v_win: head emb is not 8 x 9216");
    std::memcpy(emb, res[0].GetTensorData<float>(), want * sizeof(float));
  });
}

namespace {

std::mutex gWinMutex;
// Records the attempt, not its success, so a missing pair or failed load stays null for the rest
// of the process, unlike getSharedW2v(), which retries.
bool gWinTried = false;
std::unique_ptr<ShortWindowPair> gWin;

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

long long fileBytes(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

ShortWindowPair* getSharedW2vWin(int threads, const std::string& w2vPath) {
  std::lock_guard<std::mutex> lk(gWinMutex);
  if (gWinTried) return gWin.get();
  gWinTried = true;
  std::string trunk, head;
  const char* envTrunk = env::nonEmpty("ZU_A2X_W2V_WIN_ONNX");
  const char* envHead = env::nonEmpty("ZU_A2X_W2V_HEAD_ONNX");
  // Both variables must be set; one alone is ignored and the search beside the encoder runs
  // instead. Paths given this way are not checked for existence here, so a wrong one shows up as a
  // load failure below.
  if (envTrunk && envHead) {
    trunk = envTrunk;
    head = envHead;
  } else {
    const size_t slash = w2vPath.rfind('/');
    // "/m/enc.onnx" gives "/m", and a bare "enc.onnx" gives the current directory.
    const std::string dir = slash == std::string::npos ? "." : w2vPath.substr(0, slash);
    const char* pairs[2][2] = {{"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
                               {"w2v_trunk32.onnx", "w2v_head32.onnx"}};
    for (const auto& pr : pairs) {
      // Both files of a row must exist, so a trunk is not combined with a head from the other
      // naming scheme. The first complete row wins.
      if (exists(dir + "/" + pr[0]) && exists(dir + "/" + pr[1])) {
        trunk = dir + "/" + pr[0];
        head = dir + "/" + pr[1];
        break;
      }
    }
    if (trunk.empty()) {
      zu::log::warn(
                   "[zu_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                   "ZU_A2X_W2V_WIN_ONNX/ZU_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as "
                   "audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving "
                   "the LEGACY 8s window — same reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside "
                   "the encoder (tools/export_w2v_window.py).\n",
                   w2vPath.c_str());
      return nullptr;
    }
  }
  try {
    gWin = std::make_unique<ShortWindowPair>(trunk, head, threads);
    const std::string lt = gWin->lt() > 0 ? std::to_string(gWin->lt()) : std::string("from-first-run");
    zu::log::info("[zu_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
                 lt.c_str(), trunk.c_str(), fileBytes(trunk), head.c_str(), fileBytes(head));
  } catch (const std::exception& e) {
    zu::log::warn("[zu_a2x] short-window w2v load FAILED (%s) — legacy 8s path\n", e.what());
    // Also covers an exception thrown after the pair was assigned, so the caller gets null and
    // uses the long window.
    gWin.reset();
  }
  return gWin.get();
}

// The first successful call decides which encoder is used; later calls return the stored rows. The
// vector is not changed after that, so the reference stays valid once the lock is released.
const std::vector<float>& zeroWindowEmb(SharedW2v8& w2v) {
  static std::mutex m;
  static std::vector<float> emb;
  std::lock_guard<std::mutex> lk(m);
  if (emb.empty()) {
    std::vector<float> window(kLongWindow, 0.0f);
    normalizeWindow(window.data(), window.size());
    std::vector<float> frames(static_cast<size_t>(kLongFrames) * kFeatWidth), out;
    w2v.run(window.data(), out);
    for (int j = 0; j < kLongFrames; ++j) takeLongWindowFrame(out.data(), j, &frames[static_cast<size_t>(j) * kFeatWidth]);
    // Stored last, because a non-empty emb marks the work as done. If the run throws, emb stays
    // empty and the next call starts over.
    emb.swap(frames);
  }
  return emb;
}

}  // namespace zu::a2x
