/*
 * Turns a stream of audio samples into keypoints per video frame. Pushed samples are only stored;
 * asking for frames runs encoder steps that append conditioning rows, then motion chunks that
 * cross-fade into the motion rows, and pulling shapes and stitches those rows in order. With eager
 * mode on, provisional rows are computed past the real ones and rolled back before real work
 * continues. Finishing replaces the live path with one final pass over the motion still held. Row
 * and sample numbers are absolute within an utterance, and the first* and dropped_ members map
 * them to the trimmed buffers.
 */
#include "audio/zu_motion_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/zu_a2x_frames.h"
#include "audio/zu_motion_stft.h"
#include "audio/zu_motion_track.h"

namespace zu::motion {
namespace {

constexpr int kWinAfter = kWinLen - kWinBefore;  // samples a step needs past its first frame
constexpr int64_t kTrimSamples = 160000;         // audio let go in pieces of at least 10 s
constexpr int kTrimRows = 250;                   // conditioning and motion rows likewise

// Source frame 0 in the motion roles: scale, pitch, yaw and roll logits, translation (3), expression.
std::vector<float> initialCondition(const float* src) {
  // The source row keeps these blocks in another order: expression from 0, then pitch at 126, roll
  // at 192, scale at 258, translation at 259 and yaw at 262. The order of the calls therefore sets
  // the layout the motion network receives.
  std::vector<float> kp;
  kp.reserve(kMotion);
  const auto take = [&](int from, int count) { kp.insert(kp.end(), src + from, src + from + count); };
  take(258, 1);
  take(126, 66);
  take(262, 66);
  take(192, 66);
  take(259, 3);
  take(0, kKp);
  return kp;
}

// Clears v for the next utterance; a buffer above the release size is freed rather than kept.
void clearForNextUtterance(std::vector<float>& v) {
  if (v.capacity() * sizeof(float) > a2x::kReleaseBytes) {
    // clear() would keep the capacity; swapping with an empty vector gives the memory back.
    std::vector<float>().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace

MotionEngine::MotionEngine(const std::string& dir, int threads, const std::string& ep)
    : files_(loadMotionFiles(dir)), nets_(dir, threads, ep), projection_(files_.binmat.data()) {
  initialKp_ = initialCondition(files_.src.data());
  // Relates the configured scale to that of source frame 0, whose scale sits at index 258.
  lipFactor_ = static_cast<double>(files_.chScale[0]) / static_cast<double>(files_.src[258]);
  bands_.resize(static_cast<size_t>(kBands) * kStftFrames);
  feat_.resize(static_cast<size_t>(kEncFrames) * kFeat);
  chunkAud_.resize(static_cast<size_t>(kChunk) * kCond);
  chunkOut_.resize(static_cast<size_t>(kChunk) * kMotion);
  savedTail_.resize(static_cast<size_t>(kFade) * kMotion);
  reset(0, 1, 1);
}

void MotionEngine::push(const float* samples, int n) {
  if (finished_) throw std::runtime_error("the stream is finished; reset starts the next utterance");
  if (n <= 0) return;
  // All samples are checked before the first is stored, so a rejected push leaves the stream as it
  // was.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(samples[i]))
      throw std::runtime_error("sample " + std::to_string(i) + " of " + std::to_string(n) +
                               " is not a finite number — refusing to append any of this push");
  audio_.insert(audio_.end(), samples, samples + n);
}

// finished_ and finalised_ are separate so that, if the final pass throws, a later call can repeat
// it with the same total_.
void MotionEngine::finish() {
  if (!finished_) {
    finished_ = true;
    total_ = framesOf(samples());
  }
  if (!finalised_) completeFinish();
}

// Not a cheap query: it runs whatever network work has become due before counting.
int MotionEngine::avail() {
  advance();
  return ready();
}

// idx may be null, and a negative max yields 0 frames. Trimming comes last because it depends on
// the updated emitted_.
int MotionEngine::pull(int* idx, float* xs, float* xd, int max) {
  advance();
  const int count = std::min(ready(), max);
  for (int k = 0; k < count; ++k) {
    emit(emitted_, idx ? idx + k : nullptr, xs + static_cast<size_t>(k) * kKp, xd + static_cast<size_t>(k) * kKp);
    ++emitted_;
  }
  trim();
  return std::max(count, 0);
}

// Restores the state for a new utterance but leaves the reference expression and the measured
// speculation time as they are.
void MotionEngine::reset(int start, int dir, int loop) {
  for (std::vector<float>* v : {&audio_, &cond_, &motion_, &final_}) clearForNextUtterance(*v);
  dropped_ = 0;
  finished_ = finalised_ = false;
  total_ = 0;
  condRows_ = realCondRows_ = nextStep_ = firstCond_ = 0;
  motionRows_ = realChunks_ = emitted_ = firstMotion_ = firstFinal_ = 0;
  condKp_ = initialKp_;
  walk_.reset(files_.nt, start, dir, loop != 0);
  specFrames_ = specLimit_ = specAdvances_ = 0;
  chunkSinceSpec_ = saved_ = false;
  savedRows_ = 0;
}

void MotionEngine::advance() {
  if (finished_) {
    if (!finalised_) completeFinish();
    return;
  }
  runRealWork();
  maybeSpeculate();
}

void MotionEngine::runRealWork() {
  for (;;) {
    // While streaming, a step waits until its whole analysis window has arrived. After finish,
    // steps run until total_ frames are covered, even where the window passes the end of the
    // audio.
    const bool due = finished_ ? nextStep_ < total_
                               : static_cast<int64_t>(kHop) * nextStep_ + kWinAfter <= samples();
    if (!due) break;
    dropSpeculativeConditioning();
    runStep(nextStep_, true);
    realCondRows_ = condRows_;
    nextStep_ += kStepFrames;
  }
  for (;;) {
    // Chunk c reads kChunk conditioning rows from 70 c on, so it waits for the last of them. After
    // finish it runs on fewer rows, and runChunk() repeats the last one.
    const bool due = finished_ ? realMotionRows() < total_ : realCondRows_ >= kAdvance * realChunks_ + kChunk;
    if (!due) break;
    // The chunk must blend into the real tail and start from the real condition, not from what
    // speculation left there.
    restoreSpeculativeMotion();
    runChunk(realChunks_, condKp_, true);
    ++realChunks_;
    chunkSinceSpec_ = true;
  }
}

void MotionEngine::completeFinish() {
  // Both rollbacks are needed even when no real work is due, because the final pass reads motion_
  // and motionRows_ directly.
  dropSpeculativeConditioning();
  restoreSpeculativeMotion();
  runRealWork();
  finalMotion(motion_, firstMotion_, motionRows_, final_);
  firstFinal_ = zu::motion::firstFinalRow(firstMotion_);
  dump_.write("cond.bin", cond_.data(), cond_.size());
  dump_.write("res_post.bin", motion_.data(), static_cast<size_t>(motionRows_ - firstMotion_) * kMotion);
  dump_.write("final.bin", final_.data(), final_.size());
  finalised_ = true;
}

// Appends kStepFrames conditioning rows from frame w on. Rows must already exist up to w, since
// the resize sets the end of cond_ from w alone.
void MotionEngine::runStep(int w, bool real) {
  analysisBands(audio_.data(), dropped_, samples(), w, files_.window.data(), projection_, bands_.data());
  nets_.encode(bands_.data(), feat_.data());
  for (int t = 0; t < kEncFrames; ++t) {
    float* f = &feat_[static_cast<size_t>(t) * kFeat];
    for (int i = 0; i < kFeat; ++i) f[i] = f[i] * files_.fstd[i] + files_.fmean[i];
  }
  if (real && w == 0 && dump_.enabled()) {
    dump_.write("mel0.bin", bands_.data(), bands_.size());
    dump_.write("feat0.bin", feat_.data(), feat_.size());
  }
  cond_.resize(static_cast<size_t>(w + kStepFrames - firstCond_) * kCond);
  for (int j = 0; j < kStepFrames; ++j) {
    float* r = &cond_[static_cast<size_t>(w + j - firstCond_) * kCond];
    // Two encoder frames make one video frame, after skipping the first six: j = 0 averages 6 and
    // 7, j = 1 averages 8 and 9.
    const float* a = &feat_[static_cast<size_t>(6 + 2 * j) * kFeat];
    const float* b = &feat_[static_cast<size_t>(7 + 2 * j) * kFeat];
    for (int i = 0; i < kFeat; ++i) r[i] = (a[i] + b[i]) * 0.5f;
    // Indexed by the absolute frame number, so the sequence continues across steps and wraps after
    // nEmo frames.
    const float* emo = &files_.emo[static_cast<size_t>((w + j) % files_.nEmo) * kEmoWidth];
    std::copy(emo, emo + kEmoWidth, r + 1024);
    std::copy(files_.eyeOpen.begin(), files_.eyeOpen.end(), r + 1032);
    std::copy(files_.eyeBall.begin(), files_.eyeBall.end(), r + 1034);
    std::copy(files_.chXsInfo.begin(), files_.chXsInfo.end(), r + 1040);
  }
  condRows_ = w + kStepFrames;
}

void MotionEngine::runChunk(int c, std::vector<float>& kp, bool real) {
  const int rows = real ? realCondRows_ : condRows_;
  for (int i = 0; i < kChunk; ++i) {
    // With c = 1 and i = 5 this asks for row 75; if only 74 rows exist it takes row 73.
    const int r = std::min(kAdvance * c + i, rows - 1);  // the last row repeats past the end
    std::memcpy(&chunkAud_[static_cast<size_t>(i) * kCond], conditioningRow(r), kCond * sizeof(float));
  }
  nets_.motion(kp.data(), chunkAud_.data(), chunkOut_.data());
  if (real && c == 0 && dump_.enabled()) {
    dump_.write("lmdm0_kp.bin", kp.data(), kp.size());
    dump_.write("lmdm0_aud.bin", chunkAud_.data(), chunkAud_.size());
    dump_.write("lmdm0_pred.bin", chunkOut_.data(), chunkOut_.size());
  }
  motionRows_ = addChunk(motion_, firstMotion_, c == 0 ? 0 : motionRows_, chunkOut_.data());
  kp = initialKp_;
  // The next chunk starts from the source condition with its first kHead values replaced by the
  // last row before the ten that will be cross-faded. The values after kHead stay those of source
  // frame 0.
  std::copy(motionRow(motionRows_ - 11), motionRow(motionRows_ - 11) + kHead, kp.begin());
}

void MotionEngine::dropSpeculativeConditioning() {
  condRows_ = realCondRows_;
  cond_.resize(static_cast<size_t>(condRows_ - firstCond_) * kCond);
}

void MotionEngine::restoreSpeculativeMotion() {
  if (!saved_) return;
  rewindMotion();
  condKp_ = savedKp_;
  saved_ = false;
}

// Cutting off the added rows is not enough: the first speculative chunk also cross-faded into the
// last kFade real rows, so those are copied back. With fewer real rows, only that many are
// restored.
void MotionEngine::rewindMotion() {
  motionRows_ = savedRows_;
  motion_.resize(static_cast<size_t>(savedRows_ - firstMotion_) * kMotion);
  const int tail = std::min(kFade, savedRows_);
  std::copy(savedTail_.begin(), savedTail_.begin() + static_cast<std::ptrdiff_t>(tail) * kMotion,
            motion_.begin() + static_cast<std::ptrdiff_t>(savedRows_ - tail - firstMotion_) * kMotion);
}

int MotionEngine::speculativeStep() const {
  if (eager_ > 0) return eager_;
  if (emitted_ == 0) return 1;
  // A negative eager_ adapts the step to the measured cost, rounding up in units of 40 ms and
  // keeping it within 1 to 8 frames: 100 ms gives 3 and 130 ms gives 4.
  return std::max(std::min(static_cast<int>(specMillis_ / 40.0 + 0.999), 8), 1);
}

void MotionEngine::maybeSpeculate() {
  if (eager_ == 0 || finished_) return;
  const int F = framesOf(samples());
  // Speculation waits for enough new frames, except after a real chunk, which has discarded the
  // earlier speculative motion.
  if (F < 1 || (F - specFrames_ < speculativeStep() && !chunkSinceSpec_)) return;
  const auto t0 = std::chrono::steady_clock::now();
  dropSpeculativeConditioning();
  for (int w = nextStep_; w < F; w += kStepFrames) runStep(w, false);
  if (saved_) {  // back to the real motion; the saved state stays for the next real chunk
    rewindMotion();
  } else {
    saved_ = true;
    savedRows_ = motionRows_;
    const int tail = std::min(kFade, motionRows_);
    std::copy(motion_.begin() + static_cast<std::ptrdiff_t>(motionRows_ - tail - firstMotion_) * kMotion,
              motion_.begin() + static_cast<std::ptrdiff_t>(motionRows_ - firstMotion_) * kMotion, savedTail_.begin());
    savedKp_ = condKp_;
  }
  // Speculative chunks advance a copy, so condKp_ keeps the condition for the next real chunk.
  specKp_ = condKp_;
  for (int c = realChunks_; motionRows_ < F; ++c) runChunk(c, specKp_, false);
  specFrames_ = F;
  specLimit_ = std::max(F - 1, specLimit_);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The first measurement is taken whole, later ones are smoothed: 100 ms followed by 200 ms gives
  // 130 ms.
  specMillis_ = specMillis_ < 0.0 ? ms : 0.7 * specMillis_ + 0.3 * ms;
  chunkSinceSpec_ = false;
  ++specAdvances_;
}

void MotionEngine::trim() {
  // The dump writes every conditioning row at finish; after finish nothing more is computed and
  // reset lets go of everything.
  if (dump_.enabled() || finished_) return;
  // This is the first sample the next real step's window reads, held at 0 near the start of the
  // stream.
  const int64_t keepFrom = std::max<int64_t>(static_cast<int64_t>(kHop) * nextStep_ - kWinBefore, 0);
  if (keepFrom - dropped_ >= kTrimSamples) {
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keepFrom - dropped_));
    dropped_ = keepFrom;
  }
  // The next real chunk, and every speculative one, reads rows from 70 c on.
  const int keepRow = std::min(kAdvance * realChunks_, realCondRows_);
  if (keepRow - firstCond_ >= kTrimRows) {
    cond_.erase(cond_.begin(), cond_.begin() + static_cast<std::ptrdiff_t>(keepRow - firstCond_) * kCond);
    firstCond_ = keepRow;
  }
  // The next real chunk (and every speculative one) cross-fades into, smooths over and takes its
  // condition from rows from (real rows) - 11 on; the next pull smooths row emitted - 1 into the
  // frame it emits, and the final motion does the same for every frame not yet pulled.
  const int keepMotion = std::min(emitted_ - 1, realMotionRows() - kFade - 1);
  // With 300 frames emitted and 290 real rows, the limit is min(299, 279) = 279, so 279 rows go if
  // none went before. Early in a stream the limit is negative and nothing is erased.
  if (keepMotion - firstMotion_ >= kTrimRows) {
    motion_.erase(motion_.begin(), motion_.begin() + static_cast<std::ptrdiff_t>(keepMotion - firstMotion_) * kMotion);
    firstMotion_ = keepMotion;
  }
}

int MotionEngine::ready() const {
  int upTo = 0;
  if (finalised_) {
    upTo = std::min(motionRows_, total_);
  } else if (finished_) {
    upTo = 0;  // the final motion is still to be built
  } else if (eager_ != 0) {
    upTo = std::min(motionRows_ - 1, specLimit_);
  } else {
    // The last 11 real rows are held back because the next chunk still changes the final ten. With
    // 150 real rows and enough conditioning, frames 0 to 138 can be emitted.
    upTo = std::min(realMotionRows() - 11, realCondRows_ - 1);
  }
  return std::max(upTo - emitted_, 0);
}

// Must be called once per frame in order, because walk_.next() advances the source position.
void MotionEngine::emit(int f, int* idx, float* xs, float* xd) {
  if (finalised_) {
    std::memcpy(row_, finalRow(f), sizeof row_);
  } else {
    liveRow(motion_.data(), firstMotion_, motionRows_, f, row_);
  }
  clampRow(row_, files_.lo.data(), files_.hi.data());
  const int i = walk_.next();
  if (!haveRef_) {
    // Taken after clamping, from the first frame emitted, and then used as the reference for the
    // frames that follow.
    std::copy(row_ + kHead, row_ + kMotion, refExp_);
    haveRef_ = true;
  }
  formKeypoints(&files_.src[static_cast<size_t>(i) * kSrcRow], files_.deltaPitch, row_, refExp_, lipFactor_, xsla_,
                nets_.stitchDriving());
  std::copy(xsla_, xsla_ + kKp, nets_.stitchSource());
  nets_.stitch();
  const float* stitched = nets_.stitched();
  const float* target = &files_.xsTarget[static_cast<size_t>(i) * kKp];
  const float bridge = static_cast<float>(files_.sBridge);
  for (int c = 0; c < kKp; ++c) {
    xs[c] = target[c];
    // Only the difference between the stitched and the source keypoints is carried to the target,
    // scaled by bridge: target 0.5, stitched 0.3, source 0.1 and bridge 0.5 give 0.6.
    xd[c] = target[c] + bridge * (stitched[c] - xsla_[c]);
  }
  if (dump_.enabled()) {
    std::copy(stitched, stitched + kKp, xdla_);
    dump_.appendFrame(xs, xd, xsla_, xdla_, f == 0);
  }
  if (idx) *idx = i;
}

}  // namespace zu::motion
