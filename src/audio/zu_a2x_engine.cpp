/*
 * Turns a growing stream of speech samples into keypoint rows through features, a banded encoder
 * and a decoder that feeds on its own last output. Pushing only stores audio; the work happens
 * when avail or pull asks for frames, and extend then advances the feature, encoder and decoder
 * counters in that order. Pull adds the decoded deltas to rows of a base sequence and trims what
 * later frames no longer reach. Construction ends with a reset, and each further reset starts a
 * new utterance on the same networks. Failures while extending are recorded, not thrown to the
 * caller.
 */
#include "base/zu_number.h"
#include "base/zu_log.h"
#include "audio/zu_a2x_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "audio/zu_a2x_meta.h"
#include "audio/zu_a2x_ort.h"
#include "bundle/zu_expand.h"
#include "bundle/zu_members.h"
#include "base/zu_env.h"
#include "base/zu_ort_env.h"
#include "base/zu_pool.h"

namespace zu::a2x {
namespace {

// The set flag separates a variable that is present with value 0 from one that is absent.
int envInt(const char* name, int dflt, bool* set = nullptr) {
  const char* v = std::getenv(name);
  if (set) *set = v != nullptr;
  return v ? static_cast<int>(text::toInteger(v, nullptr)) : dflt;
}

// The allocated name is released at the end of the statement, so the returned string has to be a
// copy.
std::string outputName(Ort::Session& s, size_t i) {
  Ort::AllocatorWithDefaultOptions alloc;
  return s.GetOutputNameAllocated(i, alloc).get();
}

// Frames of look-back ("left") or look-ahead ("window") over all layers. The encoder's attention
// mask is square in the band, so the band must stay small enough to build.
int bandFrames(const char* key, int perLayer, int layers) {
  constexpr int64_t kMaxBandFrames = 4096;  // 164 s of audio each way
  // The product is formed in 64 bits so that a huge meta value meets the limit instead of
  // wrapping. For example, 10 frames per layer over 6 layers span 60.
  const int64_t frames = static_cast<int64_t>(perLayer) * layers;
  if (frames > kMaxBandFrames)
    throw std::runtime_error(std::string("zu_a2x_create: meta \"") + key + "\"=" + std::to_string(perLayer) +
                             " over " + std::to_string(layers) + " layers spans " + std::to_string(frames) +
                             " frames; the encoder serves at most " + std::to_string(kMaxBandFrames) +
                             " — refusing this a2x bundle");
  return static_cast<int>(frames);
}

}  // namespace

A2xEngine::A2xEngine(const std::string& bundle, int threads, bool allowShortWindow)
    : env_(ort::makeEnv("zu_a2x")) {
  const int poolThreads = zu::pool::threads();
  // With a pool of 8, a request for 3 gives 3, while 0, a negative number or 12 gives 8.
  threads_ = (threads <= 0 || threads >= poolThreads) ? poolThreads : threads;
  // The atomic exchange lets the line print once per process, even when engines are built
  // concurrently.
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true))
    zu::log::info("[zu_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, threads=%d\n",
                 320, 8, threads_);

  dir_ = zu::resolveBundlePath(bundle);
  std::string meta;
  if (!readText(dir_ + "/a2x_meta.json", meta)) throw std::runtime_error("zu_a2x_create: a2x_meta.json missing in " + dir_);
  h_ = metaInt(meta, "h", 256);
  window_ = metaInt(meta, "window", -1);
  left_ = metaInt(meta, "left", -1);
  // The default of -1 makes a missing key fail here, before bandFrames multiplies the values.
  if (window_ < 0 || left_ < 0) throw std::runtime_error("zu_a2x_create: meta lacks causal window/left (not a streaming a2x)");
  if (h_ < 1) throw std::runtime_error("zu_a2x_create: meta h=" + std::to_string(h_) + " is not a usable width");
  layers_ = metaInt(meta, "layers", 6);
  if (layers_ < 0)
    throw std::runtime_error("zu_a2x_create: meta layers=" + std::to_string(layers_) +
                             " is negative, so the encoder band has no size (not a streaming a2x)");
  L_ = bandFrames("left", left_, layers_);
  W_ = bandFrames("window", window_, layers_);
  rightPlain_ = std::max(envInt("ZU_A2X_W2V_RIGHT", 12), 0);
  right_ = rightPlain_;

  pos_ = readAllF32(dir_ + "/a2x_pos.f32");
  std::vector<float> norm = readAllF32(dir_ + "/a2x_norm.f32");
  base_ = readAllF32(zu::resolveMember(dir_, "xs_target.bin"));
  // Integer division counts whole rows only, so a trailing partial row is ignored.
  nt_ = static_cast<int>(base_.size() / kRow);
  // The norm file holds a row of means followed by a row of deviations. Two position rows or more
  // keep the divisor of the wrap in encodeChunk above zero.
  if (pos_.size() < 2 * static_cast<size_t>(h_) || norm.size() < 2 * kRow || nt_ < 1)
    throw std::runtime_error("zu_a2x_create: pos/norm/xs_target read failed");
  posRows_ = static_cast<int>(pos_.size() / static_cast<size_t>(h_));
  mean_.assign(norm.begin(), norm.begin() + kRow);
  std_.assign(norm.begin() + kRow, norm.begin() + 2 * kRow);

  const char* w2v = env::nonEmpty("W2V_ONNX");
  if (!w2v) throw std::runtime_error("zu_a2x_create: $W2V_ONNX not set");
  w2vPath_ = w2v;
  // A null pair selects the 8 s encoder, which then has to load at once. With the pair present,
  // that encoder is loaded only if something asks for it.
  win_ = allowShortWindow ? getSharedW2vWin(threads_, w2vPath_) : nullptr;
  if (win_) {
    shortWindow_ = true;
    // The larger look-ahead makes readyFrames hold back more: the default of 12 becomes 20.
    right_ = rightPlain_ + 8;
  } else {
    w2v_ = getSharedW2v(w2vPath_, threads_);
    if (!w2v_) throw std::runtime_error("zu_a2x_create: shared w2v load failed");
  }

  Ort::SessionOptions options = zu_a2x_session_options(threads_, "enc/dec");
  // A second encoder output is taken as the width signal. The graph decides this, and a differing
  // meta flag only causes a warning.
  enc_ = zu_a2x_open_session(env_, zu::resolveMember(dir_, "a2x_enc_stream.onnx"), options);
  encOut0_ = outputName(*enc_, 0);
  if (enc_->GetOutputCount() > 1) {
    encOut1_ = outputName(*enc_, 1);
    hasWidth_ = true;
  }
  const bool metaWidth = metaBool(meta, "width", false);
  if (metaWidth != hasWidth_)
    zu::log::warn(
                 "[zu_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving the GRAPH "
                 "(width=%d). Repackage this bundle.\n",
                 metaWidth ? 1 : 0, enc_->GetOutputCount(), hasWidth_ ? 1 : 0);
  dec_ = zu_a2x_open_session(env_, zu::resolveMember(dir_, "a2x_dec.onnx"), options);

  emb_.setWidth(static_cast<size_t>(h_));
  decCtx_.assign(static_cast<size_t>(h_), 0.0f);
  decM_.assign(kRow, 0.0f);
  decH_.assign(static_cast<size_t>(h_), 0.0f);

  // Priming runs both networks, so it comes after the sessions and decoder buffers exist, and
  // before reset, which copies the primed state. A variable that is set wins over the meta value,
  // so setting it to 0 turns priming off.
  bool primeSet = false;
  const int primeEnv = envInt("ZU_A2X_SILENCE_PRIME", 0, &primeSet);
  silencePrime(primeSet ? primeEnv : metaInt(meta, "silence_prime", 0));
  reset(0, 1, 1);
}

SharedW2v8& A2xEngine::w2v8() {
  if (!w2v_) w2v_ = getSharedW2v(w2vPath_, threads_);
  if (!w2v_) throw std::runtime_error("the shared 8 s w2v encoder did not load ($W2V_ONNX=" + w2vPath_ + ")");
  return *w2v_;
}

// Runs up to kPrimeCap frames of silence through encoder and decoder and keeps the feedback they
// end in, so that utterances need not start from zeros. A failed load of the 8 s encoder throws,
// while a later failure only warns and falls back to zeros.
void A2xEngine::silencePrime(int n) {
  if (n < 1) return;
  if (!w2v_) w2v_ = getSharedW2v(w2vPath_, threads_);
  if (!w2v_) throw std::runtime_error("zu_a2x_create: shared w2v load failed (silence_prime)");
  try {
    const int N = std::min(n, kPrimeCap);
    const std::vector<float>& zero = zeroWindowEmb(*w2v_);
    std::vector<float> emb(static_cast<size_t>(N) * h_);
    encodeChunk(zero.data(), 0, N, 0, N, emb.data(), nullptr);
    prev_.assign(kRow, 0.0f);
    state_.assign(static_cast<size_t>(h_), 0.0f);
    std::vector<float> delta(kRow);
    // The delta rows are discarded; the steps are run for what they leave in prev_ and state_.
    for (int f = 0; f < N; ++f) decodeStep(&emb[static_cast<size_t>(f) * h_], delta.data());
    primedPrev_ = prev_;
    primedState_ = state_;
    zu::log::info("[zu_a2x] silence-primed AR state cached (%d frames)\n", N);
  } catch (const std::exception& e) {
    zu::log::warn("[zu_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
    // Both caches are emptied together because startFeedback uses them only as a pair.
    primedPrev_.clear();
    primedState_.clear();
  }
}

void A2xEngine::startFeedback() {
  if (!primedPrev_.empty() && !primedState_.empty()) {
    // Copying leaves the primed vectors intact for the next reset.
    prev_ = primedPrev_;
    state_ = primedState_;
  } else {
    prev_.assign(kRow, 0.0f);
    state_.assign(static_cast<size_t>(h_), 0.0f);
  }
}

void A2xEngine::push(const float* samples, int n) {
  if (n < 1 || !samples) return;
  // The whole push is checked before anything is appended, so one bad sample leaves the stream as
  // it was.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(samples[i]))
      throw std::runtime_error("sample " + std::to_string(i) + " of " + std::to_string(n) +
                               " is not a finite number — refusing to append any of this push");
  audio_.insert(audio_.end(), samples, samples + n);
}

// The length is unknown, reported as -1, until finish is called. A partial last frame counts: 1601
// samples make 3 frames.
int A2xEngine::total() const { return finished_ ? framesOf(samples()) : -1; }

// Once finished, every frame is ready. Before that, the count is cut to whole blocks and reduced
// by the larger look-ahead: 63 frames give 56, and a look-ahead of 20 leaves 36.
int A2xEngine::readyFrames() const {
  const int F = framesOf(samples());
  if (finished_) return F;
  const int B = F / kBlock * kBlock;
  return std::max(B - std::max(W_, right_), 0);
}

// Maps a frame to a base row, either wrapping round or running back and forth. With 5 rows, step 5
// gives row 0 when looping and row 3 otherwise, where the period is 8. Adding the modulus before
// the second remainder brings negative steps into range, so -1 gives row 4 or row 1. Fewer than
// two rows return early, since the period would be zero.
int A2xEngine::baseIndex(int frame) const {
  if (nt_ < 2) return 0;
  const int64_t t = static_cast<int64_t>(start_) + static_cast<int64_t>(frame) * step_;
  if (loop_) return static_cast<int>(((t % nt_) + nt_) % nt_);
  const int64_t period = 2 * static_cast<int64_t>(nt_ - 1);
  const int64_t p = ((t % period) + period) % period;
  return static_cast<int>(p <= nt_ - 1 ? p : period - p);
}

// Does a bounded amount of work per call, so repeated calls may be needed to reach all ready
// frames. A failed extend shows only as a count that does not grow.
int A2xEngine::avail() {
  const int ready = readyFrames();
  if (decoded_ < ready) extend(std::min(decoded_ + (shortWindow_ ? kBlock : kAvailStepLegacy), ready));
  return std::max(decoded_ - pulled_, 0);
}

void A2xEngine::extend(int target) {
  try {
    extendImpl(target);
  } catch (const std::exception& e) {
    extendError_ = std::string("zu_a2x extend: ") + e.what();
  }
}

void A2xEngine::extendImpl(int target) {
  target = std::min(target, readyFrames());
  if (target <= decoded_) return;
  const int F = framesOf(samples());
  const int featLimit = finished_ ? F : F / kBlock * kBlock;
  // The last target frame looks W_ frames ahead, so with W_ at 12 a target of 32 needs features up
  // to 44, or up to the limit if that is lower.
  const int need = std::min(featLimit, target + W_);
  if (shortWindow_) {
    fillFeatWin(need);
  } else {
    fillFeat(need);
  }
  // A frame is computed only when its whole encoder band has final features.
  if (featFilled_ < need) target = std::min(target, featFilled_ - W_);
  // Live, the encoder runs on whole blocks of a fixed grid, so every frame is encoded in the same
  // band whatever the push sizes and call times.
  if (!finished_) target = target / kBlock * kBlock;
  // The two reductions above may have left nothing new to do.
  if (target <= decoded_) return;

  // Frames may already be encoded from an earlier call whose decoding failed; those are not
  // encoded again.
  if (encoded_ < target) {
    emb_.extendTo(target);
    if (hasWidth_) wn_.extendTo(target);
    encodeRange(encoded_, target, kBlock, true, featLimit,
                [&](int lo) -> const float* { return feat_.row(lo, "encoder band"); },
                [&](int s, int e, const float* emb, const float* wn) {
                  std::memcpy(emb_.row(s, "encoder band"), emb, static_cast<size_t>(e - s) * h_ * sizeof(float));
                  if (wn) std::memcpy(wn_.row(s, "encoder band"), wn, static_cast<size_t>(e - s) * sizeof(float));
                  // Advancing after each stored chunk keeps finished chunks when a later one
                  // throws.
                  encoded_ = e;
                });
  }
  delta_.extendTo(target);
  // Each step depends on the feedback of the one before, so frames are decoded strictly in order,
  // and a frame counts only after its step succeeds.
  while (decoded_ < target) {
    decodeStep(emb_.row(decoded_, "decoder frame"), delta_.row(decoded_, "decoder frame"));
    ++decoded_;
  }
}

void A2xEngine::encodeRange(int from, int to, int chunk, bool grid, int featLimit, const FeatAt& featAt,
                            const StoreEmb& store) {
  std::vector<float>& emb = encEmb_;
  std::vector<float>& wn = encWn_;
  for (int s = from; s < to;) {
    // On the grid a chunk ends at the next multiple: from frame 10 with chunk 8 it ends at 16,
    // where the plain form would end at 18.
    int e = std::min(grid ? (s / chunk + 1) * chunk : s + chunk, to);
    const int lo = std::max(s - L_, 0);
    int hi = std::min(e + W_, featLimit);
    // A chunk that starts inside the position table is cut at its end, so its band never mixes
    // plain and wrapped positions. With 300 rows, a chunk from 296 stops at 300, and the next one
    // starts there.
    if (s < posRows_) {
      e = std::min(e, posRows_);
      hi = std::min(hi, posRows_);
    }
    emb.resize(static_cast<size_t>(e - s) * h_);
    wn.resize(static_cast<size_t>(e - s));
    encodeChunk(featAt(lo), lo, hi, s, e, emb.data(), hasWidth_ ? wn.data() : nullptr);
    store(s, e, emb.data(), hasWidth_ ? wn.data() : nullptr);
    s = e;
  }
}

// Runs the network on the whole band but copies out only frames [s, e); the other rows serve as
// context.
void A2xEngine::encodeChunk(const float* feat, int lo, int hi, int s, int e, float* emb, float* wn) {
  const int N = hi - lo;
  const size_t n = static_cast<size_t>(N);
  encPos_.resize(n * h_);
  for (int i = lo; i < hi; ++i) {
    // Frames past the table reuse its upper half in turn. With 300 rows, frame 299 uses row 299,
    // frame 300 goes back to row 150, and frame 449 reaches row 299 again.
    const int half = posRows_ / 2;
    const int row = i < posRows_ ? i : half + (i - posRows_) % (posRows_ - half);
    std::memcpy(&encPos_[static_cast<size_t>(i - lo) * h_], &pos_[static_cast<size_t>(row) * h_], h_ * sizeof(float));
  }
  if (encMaskN_ != N) {  // the band depends only on the chunk's size, which is the same for most chunks
    encMask_.resize(n * n);
    // Zero lets a frame attend and negative infinity shuts it out. These limits apply per layer:
    // with left_ 2 and window_ 1, row 5 sees columns 3 to 6. Stacking the layers widens the reach
    // to L_ and W_.
    const float ninf = -std::numeric_limits<float>::infinity();
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) encMask_[static_cast<size_t>(r) * n + c] = (c >= r - left_ && c <= r + window_) ? 0.0f : ninf;
    encMaskN_ = N;
  }

  const int64_t featShape[4] = {1, N, kLayers, kChannels};
  const int64_t posShape[3] = {1, N, h_};
  const int64_t maskShape[4] = {1, 1, N, N};
  // These tensors wrap the buffers without copying, so the buffers must stay in place until the
  // run ends. The cast is there because the call takes a mutable pointer, though the features are
  // only an input.
  Ort::Value inputs[3] = {
      Ort::Value::CreateTensor<float>(cpuMemory(), const_cast<float*>(feat), n * kFeatWidth, featShape, 4),
      Ort::Value::CreateTensor<float>(cpuMemory(), encPos_.data(), encPos_.size(), posShape, 3),
      Ort::Value::CreateTensor<float>(cpuMemory(), encMask_.data(), encMask_.size(), maskShape, 4)};
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  const char* outNames[2] = {encOut0_.c_str(), encOut1_.c_str()};
  const size_t outCount = wn ? 2 : 1;
  zu_a2x_on_owner_thread([&] {
    std::vector<Ort::Value> out = timedRun(*enc_, inNames, inputs, 3, outNames, outCount);
    // The count is checked first because the copy below trusts the shape and would otherwise read
    // past a smaller output.
    if (out[0].GetTensorTypeAndShapeInfo().GetElementCount() != n * h_)
      throw std::runtime_error("encoder output 0 holds " + std::to_string(out[0].GetTensorTypeAndShapeInfo().GetElementCount()) +
                               " values, expected " + std::to_string(n * h_) + " ([1, N, h])");
    // The offset skips the look-back rows: with s at 64 and lo at 4, copying starts at row 60.
    std::memcpy(emb, out[0].GetTensorData<float>() + static_cast<size_t>(s - lo) * h_, static_cast<size_t>(e - s) * h_ * sizeof(float));
    if (wn) {
      if (out[1].GetTensorTypeAndShapeInfo().GetElementCount() != n)
        throw std::runtime_error("encoder wn output is not [1, N]");
      std::memcpy(wn, out[1].GetTensorData<float>() + (s - lo), static_cast<size_t>(e - s) * sizeof(float));
    }
  });
}

void A2xEngine::decodeStep(const float* emb, float* delta) {
  // The bound tensor points at decCtx_, so the embedding is copied there and the caller's row may
  // lie anywhere.
  std::memcpy(decCtx_.data(), emb, static_cast<size_t>(h_) * sizeof(float));
  // The decoder's tensors wrap the engine's own feedback buffers; they are made once and made
  // again only if a buffer has moved.
  if (decBound_[0] != prev_.data() || decBound_[1] != state_.data()) {
    const int64_t ctxShape[2] = {1, h_};
    const int64_t prevShape[2] = {1, kRow};
    const int64_t stateShape[3] = {1, 1, h_};
    decIn_.clear();
    decOut_.clear();
    decIn_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), decCtx_.data(), decCtx_.size(), ctxShape, 2));
    decIn_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), prev_.data(), prev_.size(), prevShape, 2));
    decIn_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), state_.data(), state_.size(), stateShape, 3));
    // Outputs go to buffers of their own, so a run does not overwrite the feedback it is reading.
    decOut_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), decM_.data(), decM_.size(), prevShape, 2));
    decOut_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), decH_.data(), decH_.size(), stateShape, 3));
    decBound_[0] = prev_.data();
    decBound_[1] = state_.data();
  }
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  zu_a2x_on_owner_thread([&] { timedRun(*dec_, inNames, decIn_.data(), 3, outNames, decOut_.data(), 2); });
  // Feedback is updated only after the run succeeded, so a failed step can be repeated from the
  // same state. Copying elements keeps both buffers at their addresses, and the bound tensors stay
  // valid.
  std::copy(decM_.begin(), decM_.end(), prev_.begin());
  std::copy(decH_.begin(), decH_.end(), state_.begin());
  // Only the delta handed out is scaled back; prev_ keeps the network's normalised values.
  for (int j = 0; j < kRow; ++j) delta[j] = decM_[j] * std_[j] + mean_[j];
}

// Writes up to max rows and returns how many. Frames already decoded are handed out first without
// decoding more, so with 3 left and max 10 the call returns 3.
int A2xEngine::pull(int* idx, float* xs, float* xd, float* wn, int max) {
  if (pulled_ >= decoded_) extend(std::min(readyFrames(), pulled_ + std::max(max, 0)));
  const int available = std::min(readyFrames(), decoded_);
  if (max < 1 || available <= pulled_) return 0;
  int written = 0;
  for (int f = pulled_; f < available && written < max; ++f, ++written) {
    const int i = baseIndex(f);
    const float* base = &base_[static_cast<size_t>(i) * kRow];
    const float* d = delta_.row(f, "decoder frame");
    idx[written] = i;
    for (int j = 0; j < kRow; ++j) {
      xs[written * kRow + j] = base[j];
      xd[written * kRow + j] = base[j] + d[j];
    }
    // Without a stored width for the frame, the caller gets zero.
    if (wn) wn[written] = (hasWidth_ && f >= wn_.first() && f < wn_.end()) ? *wn_.row(f, "decoder frame") : 0.0f;
  }
  // The count must move before trim, which uses it to decide which rows can go.
  pulled_ += written;
  trim();
  return written;
}

void A2xEngine::trim() {
  // History is kept ahead of the current window. A window starting at sample 120000 keeps audio
  // from 88000 on.
  const int64_t keepFrom = std::max<int64_t>(static_cast<int64_t>(windowStart_) * kHop - kAudioHistory, 0);
  // Erasing moves all remaining samples, so it waits until enough have piled up. Adding the erased
  // count to dropped_ keeps samples() and all stream positions unchanged.
  if (keepFrom - dropped_ >= kAudioTrimMin) {
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keepFrom - dropped_));
    dropped_ = keepFrom;
  }
  // The next chunk looks back L_ frames from encoded_, so with 200 encoded and L_ at 60, features
  // from frame 140 on must stay.
  feat_.releaseBefore(std::max(std::min(featFilled_, encoded_ - L_), 0), kTrimFrames);
  emb_.releaseBefore(std::min(pulled_, decoded_), kTrimFrames);
  wn_.releaseBefore(std::min(pulled_, decoded_), kTrimFrames);
  delta_.releaseBefore(pulled_, kTrimFrames);
}

// Clears the stream but keeps networks, configuration and the primed state. A dir of zero or more
// runs forward.
void A2xEngine::reset(int start, int dir, int loop) {
  // A negative start continues at the base row the next pull would have used. This has to be
  // worked out before the counters and direction change: start 10 with 25 frames pulled forward
  // gives row 35 of 100.
  if (start < 0) start = baseIndex(pulled_);
  // Clearing keeps the capacity for reuse, so a very large buffer is swapped away to give its
  // memory back.
  if (audio_.capacity() * sizeof(float) > kReleaseBytes) {
    std::vector<float>().swap(audio_);
  } else {
    audio_.clear();
  }
  feat_.reset();
  emb_.reset();
  wn_.reset();
  delta_.reset();
  finished_ = false;
  pulled_ = windowStart_ = encoded_ = decoded_ = 0;
  featFilled_ = 0;  // the next utterance computes its own features from frame 0
  // This value marks that no raw window is held, so samples of the previous utterance are not
  // taken for the new one's.
  rawFrom_ = std::numeric_limits<int64_t>::min();
  dropped_ = 0;
  startFeedback();
  start_ = start;
  step_ = dir < 0 ? -1 : 1;
  loop_ = loop != 0;
}

}  // namespace zu::a2x
