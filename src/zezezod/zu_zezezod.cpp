/*
 * Composites a window of each frame from a bank of donor images, one frame behind its input.
 * push() stores a frame, derives its shift and retrieves its candidates, then emits the frame
 * stored before it, so that emit() can also use the candidates of the following frame; flush()
 * emits the last one, which has no follower. emit() chooses a donor set, runs the blend head on it
 * and mixes the result with the frame by its mask. The donors with the most weight are carried
 * into the next emit. Scratch buffers belong to the pass and are reused, so calls on one object
 * must not overlap, and frames must come in order for the carry to work.
 */
#include "zezezod/zu_zezezod.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "base/zu_pool.h"
#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_zezezod_lanes.h"
#include "zezezod/zu_tessera_num.h"

namespace zu::tessera {

using json::JVal;

// The six retrieval and temporal values are required and have no fallback. Integer settings are
// truncated, so 2.9 reads as 2, while aperture_tol stays a double. Whether the values are positive
// is checked later, in the TeethPass constructor.
ServeConfig parseServeConfig(const std::string& text) {
  const JVal root = json::parse(text);
  const JVal* retrieval = root.find("retrieval");
  const JVal* temporal = root.find("temporal");
  if (!retrieval || !retrieval->isObject() || !temporal || !temporal->isObject())
    throw std::runtime_error(
        "teeth: zezezod_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
        "defaults (W3-01)");
  // A missing key throws inside req() and a value of another type throws here, both naming the
  // key.
  auto number = [](const JVal& obj, const char* key) {
    const JVal& v = obj.req(key);
    if (!v.isNumber()) throw std::runtime_error(std::string("teeth: member JSON key '") + key + "' is not a number");
    return v.num;
  };
  ServeConfig c;
  c.kshort = truncToI32(number(*retrieval, "kshort"));
  c.aperture_tol = number(*retrieval, "aperture_tol");
  c.cut = truncToI32(number(*retrieval, "cut"));
  c.K = truncToI32(number(*retrieval, "K"));
  c.hysteresis = truncToI32(number(*temporal, "hysteresis"));
  c.lookahead = truncToI32(number(*temporal, "lookahead"));
  const JVal* decode = root.find("decode");
  if (decode && decode->isObject()) {
    const JVal* env = decode->find("envelope_clamp_255");
    // The block and the key are optional, but a value that is present must be a number within 1e-6
    // of 12. It is checked and not stored.
    if (env && !(env->isNumber() && std::fabs(env->num - 12.0) <= 1e-6))
      throw std::runtime_error(
          "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity");
  }
  return c;
}

// Checks come before use: the stamp's range first, then the array sizes, the stamp's coherence and
// the config, and only then are buffers sized and the index built from them.
TeethPass::TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg)
    : stamp_(bank.stamp), cfg_(cfg), bank_(bank), n_(bank.n) {
  // Pixel geometry beyond 2^20 cannot be a real canvas; refusing it keeps every sum in range.
  for (int i = 0; i < GeometryStamp::kCount; ++i)
    if (stamp_.at(i) > (1 << 20) || stamp_.at(i) < -(1 << 20))
      throw std::runtime_error("teeth: geometry stamp " + std::string(GeometryStamp::kKeys[i]) + "=" +
                               std::to_string(stamp_.at(i)) + " is out of range");
  bandH_ = stamp_.bandH();
  bandW_ = stamp_.bandW();
  // max(..., 0) keeps a negative dimension from turning into a huge unsigned factor. Two donors
  // with 10 x 20 bands need 2 * 10 * 20 * 3 = 1200 bytes.
  const uint64_t required = static_cast<uint64_t>(std::max(n_, 0)) * static_cast<uint64_t>(std::max(bandH_, 0)) *
                            static_cast<uint64_t>(std::max(bandW_, 0)) * 3;
  if (bank.bands.size() != required)
    throw std::runtime_error("teeth: reference track is " + std::to_string(bank.bands.size()) +
                             " bytes, the stamp requires " + std::to_string(required) +
                             " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format "
                             "would land here");
  // cent holds two numbers per donor: index 2d goes into offx_ and 2d + 1 into offy_.
  if (bank.cent.size() != 2 * static_cast<size_t>(std::max(n_, 0)) ||
      bank.aperture.size() != static_cast<size_t>(std::max(n_, 0)))
    throw std::runtime_error("teeth: bank sidecar arrays disagree with n_donors");
  // A pass reads the canvas and the bands at stamp positions: an incoherent stamp is refused here.
  stamp_.validate();
  if (n_ < 1) throw std::runtime_error("teeth: the bank holds no donors");
  if (cfg_.K < 1 || cfg_.kshort < 1 || cfg_.cut < 1)
    throw std::runtime_error("teeth: serve config needs positive K, kshort and cut (K=" + std::to_string(cfg_.K) +
                             ", kshort=" + std::to_string(cfg_.kshort) + ", cut=" + std::to_string(cfg_.cut) + ")");

  Hw_ = stamp_.window_h;
  Ww_ = stamp_.window_w;
  // The pooled grid is a quarter of the window in each direction, rounded down: 256 rows become
  // 64.
  Hp_ = Hw_ / 4;
  Wp_ = Ww_ / 4;
  head_ = std::make_unique<BlendHeadForward>(head, Hw_, Ww_, cfg_.K);

  offx_.resize(n_);
  offy_.resize(n_);
  for (int d = 0; d < n_; ++d) {
    // Truncated toward zero; placement clamps them to [-pad, pad], so bounding them first changes
    // nothing and keeps hostile centroids from overflowing.
    offx_[d] = std::clamp(truncToI32(bank.cent[2 * d] - bank.c_canon[0]), -(1 << 20), 1 << 20);
    offy_[d] = std::clamp(truncToI32(bank.cent[2 * d + 1] - bank.c_canon[1]), -(1 << 20), 1 << 20);
  }
  const size_t full = static_cast<size_t>(Hw_) * Ww_;
  bandMask_.assign(full, 0);
  // Rows and columns are relative to the window and the upper bounds are exclusive.
  for (int r = stamp_.band_r0; r < stamp_.band_r1; ++r)
    for (int c = stamp_.band_c0; c < stamp_.band_c1; ++c) bandMask_[static_cast<size_t>(r) * Ww_ + c] = 1;

  const size_t pooled = static_cast<size_t>(Hp_) * Wp_;
  weightMap_.assign(full, 0.0f);
  prevWeight_.assign(full, 0.0f);
  winRgb_.assign(full * 3, 0);
  winMask_.assign(full, 0);
  planes_.assign(full * 3, 0.0f);
  queryHalf_.assign(full * 3, 0.0f);
  pooledQuery_.assign(pooled * 3, 0);
  pooledWeight_.assign(pooled, 0);
  pooledQueryF_.assign(pooled * 3, 0.0f);
  pooledWeightF_.assign(pooled, 0.0f);
  pooledScore_.assign(n_, 0.0f);
  exactScore_.assign(n_, 0.0f);
  // Rounds up, so a partly filled last batch still gets its own scratch block. Were kExactBatch 4,
  // ten candidates would take (10 + 3) / 4 = 3 blocks.
  const size_t exactBatches = (static_cast<size_t>(std::min(n_, cfg_.kshort)) + kExactBatch - 1) / kExactBatch;
  exactScratch_.assign(exactBatches * exactScratchStride(), 0.0f);
  support_.assign(full, 0);
  candBytes_.assign(static_cast<size_t>(cfg_.K) * full * 3, 0);
  candPlanes_.assign(static_cast<size_t>(cfg_.K) * full * 3, 0.0f);
  queryPlanes_.assign(full * 3, 0.0f);
  synth_.assign(full * 3, 0.0f);
  // One weight plane per candidate and one more for the synthesis weight, hence K + 1.
  headWeights_.assign((static_cast<size_t>(cfg_.K) + 1) * full, 0.0f);
  const size_t canvas = static_cast<size_t>(stamp_.canvas_w) * stamp_.canvas_h;
  // Both slots have full canvas size because push() swaps them, and either may receive the next
  // frame.
  for (Pending* p : {&pending_, &incoming_}) {
    p->rgb.assign(canvas * 3, 0);
    p->mask.assign(canvas, 0);
    p->cands.reserve(cfg_.K);
    p->reason.reserve(32);
  }
  // Per-frame scratch is sized once here so that warm frames do not allocate.
  for (std::vector<int>* v : {&nextHead_, &rest_, &set_, &rank_, &carried_, &lastSet_}) v->reserve(cfg_.K);
  rankScore_.reserve(cfg_.K);
  order_.reserve(n_);
  selectOrder_.reserve(n_);
  selectOrder2_.reserve(n_);
  useLanes_ = lanes::available();
  buildIndex();
}

// Maps window row r to a row of donor d's band when the frame is shifted by dy. The donor's
// placement is clamped to [0, 2 * pad] before the fixed offsets are added. With pad 10, offy_ 3,
// dy 1, shift_margin 4, band_r0 50 and r 60 the result is 12 + 60 + 4 - 60 = 16. The result can
// lie outside the band, so callers compare it with 0 and bandH_.
int TeethPass::bandRow(int d, int dy, int r) const {
  const int p = stamp_.pad;
  return std::clamp(p + offy_[d] - dy, 0, 2 * p) + r + stamp_.shift_margin - (p + stamp_.band_r0);
}

// The column counterpart of bandRow(), to be checked against 0 and bandW_. It grows by one with c,
// which gatherWindowU8() relies on to copy whole runs.
int TeethPass::bandCol(int d, int dx, int c) const {
  const int p = stamp_.pad;
  return std::clamp(p + offx_[d] - dx, 0, 2 * p) + c + stamp_.shift_margin - (p + stamp_.band_c0);
}

// Writes a full window of Hw_ * Ww_ * 3 interleaved bytes, with zeros wherever the placed band
// does not reach.
void TeethPass::gatherWindowU8(int d, int dy, int dx, uint8_t* out) const {
  const uint8_t* band = bank_.bands.data() + static_cast<size_t>(d) * bandH_ * bandW_ * 3;
  // Band column of window column c is bc0 + c: covered columns form one run.
  const int bc0 = bandCol(d, dx, 0);
  // [c0, c1) is the covered part of a row. With bandW_ 100 and Ww_ 90, bc0 = -5 gives [5, 90) and
  // bc0 = 20 gives [0, 80). Without overlap both ends clamp to the same value, which the loop
  // treats as an empty row.
  const int c0 = std::clamp(-bc0, 0, Ww_), c1 = std::clamp(bandW_ - bc0, 0, Ww_);
  for (int r = 0; r < Hw_; ++r) {
    uint8_t* o = out + static_cast<size_t>(r) * Ww_ * 3;
    const int br = bandRow(d, dy, r);
    if (br < 0 || br >= bandH_ || c0 == c1) {
      std::fill(o, o + static_cast<size_t>(Ww_) * 3, 0);
      continue;
    }
    std::fill(o, o + static_cast<size_t>(c0) * 3, 0);
    // bc0 may be negative; adding c0 brings the column back to 0 or more, so the final index is
    // inside the band.
    const uint8_t* s = band + (static_cast<size_t>(br) * bandW_ + bc0 + c0) * 3;
    std::copy(s, s + static_cast<size_t>(c1 - c0) * 3, o + static_cast<size_t>(c0) * 3);
    std::fill(o + static_cast<size_t>(c1) * 3, o + static_cast<size_t>(Ww_) * 3, 0);
  }
}

// Takes the caller's shift as {dy, dx}, or else derives it from the centroid of the mask pixels
// that are at least 128. A shift that cannot be used comes back with usable unset and a reason,
// not as an exception.
TeethPass::Shift TeethPass::deriveShift(const uint8_t* mask, const int* shift) const {
  Shift s;
  if (shift) {
    s.dy = shift[0];
    s.dx = shift[1];
  } else {
    double sumR = 0.0, sumC = 0.0;
    int64_t count = 0;
    const int64_t cw = stamp_.canvas_w, ch = stamp_.canvas_h;
    if (cw * ch * std::max(cw, ch) < (int64_t{1} << 53)) {
      // Every partial sum is an integer below 2^53, exact in double in any order: count a row
      // at a time in integers.
      int64_t rows = 0, cols = 0;
      for (int y = 0; y < stamp_.canvas_h; ++y) {
        const uint8_t* row = mask + static_cast<size_t>(y) * stamp_.canvas_w;
        int64_t n = 0, xs = 0;
        for (int x = 0; x < stamp_.canvas_w; ++x) {
          const int64_t on = row[x] >= 128;
          n += on;
          xs += on * x;
        }
        count += n;
        rows += n * y;
        cols += xs;
      }
      sumR = static_cast<double>(rows);
      sumC = static_cast<double>(cols);
    } else {
      for (int y = 0; y < stamp_.canvas_h; ++y) {
        const uint8_t* row = mask + static_cast<size_t>(y) * stamp_.canvas_w;
        for (int x = 0; x < stamp_.canvas_w; ++x)
          if (row[x] >= 128) {
            sumR += y;
            sumC += x;
            ++count;
          }
      }
    }
    // Also keeps the divisions below from dividing by zero.
    if (count == 0) {
      s.reason = "empty-pi";
      return s;
    }
    // c_canon stores the column first and the row second, the reverse of the shift order. A mean
    // row of 50.5 against 40 gives 10.5, which rounds to the even 10.
    s.dy = truncToI32(roundHalfEven(sumR / count - bank_.c_canon[1]));
    s.dx = truncToI32(roundHalfEven(sumC / count - bank_.c_canon[0]));
  }
  // 64-bit magnitudes: a caller's shift of INT_MIN must be refused, not overflow.
  if (std::llabs(static_cast<long long>(s.dy)) > stamp_.pad || std::llabs(static_cast<long long>(s.dx)) > stamp_.pad) {
    s.reason = "shift-out-of-range";
    return s;
  }
  s.usable = true;
  return s;
}

// Returns true when *out was written, and what it then holds is the previously pushed frame, not
// this one. The first push, and the first after a flush, returns false and leaves *out alone.
bool TeethPass::push(int frame, const uint8_t* rgb, const uint8_t* mask, const int* shift, FrameResult* out) {
  Pending& in = incoming_;
  in.frame = frame;
  // Retrieval reads the caller's frame now; the emit a push later reads only the window rows, so
  // only those are kept (at their canvas positions).
  const size_t rowBegin = static_cast<size_t>(stamp_.window_y0) * stamp_.canvas_w;
  const size_t rowEnd = rowBegin + static_cast<size_t>(Hw_) * stamp_.canvas_w;
  std::copy(rgb + rowBegin * 3, rgb + rowEnd * 3, in.rgb.begin() + rowBegin * 3);
  std::copy(mask + rowBegin, mask + rowEnd, in.mask.begin() + rowBegin);
  in.cands.clear();
  const Shift s = deriveShift(mask, shift);
  in.usable = s.usable;
  in.reason = s.reason;
  in.dy = s.dy;
  in.dx = s.dx;
  if (in.usable) retrieve(rgb, mask, in.dy, in.dx, &in.cands);

  bool emitted = false;
  if (hasPending_) {
    // Has to run before the swap, while pending_ is still the older frame and incoming_ holds its
    // follower. A follower without a usable shift passes null, so it contributes no candidates.
    emit(pending_, in.usable ? &in.cands : nullptr, out);
    emitted = true;
  }
  // Exchanges the buffers without copying pixels; the slot just emitted is overwritten by the next
  // push.
  std::swap(pending_, incoming_);
  hasPending_ = true;
  return emitted;
}

// Emits the last frame without look-ahead. A second call finds nothing pending and returns false.
bool TeethPass::flush(FrameResult* out) {
  if (!hasPending_) return false;
  emit(pending_, nullptr, out);
  hasPending_ = false;
  return true;
}

// Resets the whole result first, so a skipped frame carries nothing over from the last use of
// *out. A skip leaves carried_ as it was, but the frame number check below then rejects it: after
// frame 7 is skipped, frame 8 finds a carry from frame 6 at best.
void TeethPass::emit(const Pending& p, const std::vector<int>* next, FrameResult* out) {
  out->window.clear();
  out->skipped = false;
  out->reason.clear();
  out->count = 0;
  out->synth_mean = 0.0f;
  out->synth_max = 0.0f;
  lastSet_.clear();
  if (!p.usable) {
    out->skipped = true;
    out->reason = p.reason;
    return;
  }

  const auto contains = [](const std::vector<int>& v, int d) { return std::find(v.begin(), v.end(), d) != v.end(); };
  const size_t curN = std::min<size_t>(static_cast<size_t>(cfg_.K), p.cands.size());
  std::vector<int>& nextHead = nextHead_;
  nextHead.clear();
  if (next && cfg_.use_next_frame)
    nextHead.assign(next->begin(), next->begin() + std::min<size_t>(std::max(cfg_.lookahead, 0), next->size()));
  std::vector<int>& rest = rest_;
  rest.clear();
  // Leaves out donors already taken from the next frame, so that no donor enters the set twice.
  for (size_t i = 0; i < curN; ++i)
    if (!contains(nextHead, p.cands[i])) rest.push_back(p.cands[i]);

  std::vector<int>& S = set_;
  S.clear();
  // The carry counts only when it comes from the directly preceding frame number; after a gap the
  // set starts afresh.
  if (carried_.empty() || carriedFrame_ != p.frame - 1) {
    S.insert(S.end(), nextHead.begin(), nextHead.end());
    S.insert(S.end(), rest.begin(), rest.end());
  } else {
    // Order is priority, since the resize below cuts from the end. With K = 4, carried {5, 2},
    // next frame {7} and own candidates {2, 9, 5, 1}, the list is 5, 2, 7, 9, 1 and donor 1 drops
    // out.
    S.insert(S.end(), carried_.begin(), carried_.end());
    for (int d : nextHead)
      if (!contains(carried_, d)) S.push_back(d);
    for (int d : rest)
      if (!contains(carried_, d)) S.push_back(d);
  }
  if (S.size() > static_cast<size_t>(cfg_.K)) S.resize(static_cast<size_t>(cfg_.K));
  const int count = static_cast<int>(S.size());
  lastSet_ = S;

  const size_t full = static_cast<size_t>(Hw_) * Ww_;
  const int cw = stamp_.canvas_w;
  // Points at the window's top left pixel inside the canvas, so rows are stepped by cw and not by
  // Ww_.
  const uint8_t* maskAt = p.mask.data() + static_cast<size_t>(stamp_.window_y0) * cw + stamp_.window_x0;
  const uint8_t* rgbAt = p.rgb.data() + (static_cast<size_t>(stamp_.window_y0) * cw + stamp_.window_x0) * 3;

  // Support: the band, plus rows above it where every candidate covers a delivered pixel.
  support_ = bandMask_;
  for (int r = 0; r < stamp_.band_r0; ++r)
    for (int c = stamp_.band_c0; c < stamp_.band_c1; ++c) {
      if (!maskAt[static_cast<size_t>(r) * cw + c]) continue;
      bool covered = true;
      for (int d : S) {
        const int br = bandRow(d, p.dy, r), bc = bandCol(d, p.dx, c);
        if (br < 0 || br >= bandH_ || bc < 0 || bc >= bandW_) {
          covered = false;
          break;
        }
      }
      if (covered) support_[static_cast<size_t>(r) * Ww_ + c] = 1;
    }

  if (count == 0) {
    // Retrieval always yields K >= 1 candidates; nothing to blend means nothing to borrow.
    out->skipped = true;
    out->reason = "no-candidates";
    return;
  }

  const auto headStart = std::chrono::steady_clock::now();
  // Bodies reach the pool through std::ref, so the pool's std::function holds a reference and
  // allocates nothing per frame whatever the body captures.
  const float* unit = byteUnitTable();
  // Turns interleaved bytes into three separate planes: channel c of pixel q goes to c * full + q.
  // Each candidate writes to its own slice of both buffers, so ranges can run in parallel.
  const auto candidatesToPlanes = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      uint8_t* bytes = candBytes_.data() + i * full * 3;
      gatherWindowU8(S[i], p.dy, p.dx, bytes);
      float* planes = candPlanes_.data() + i * full * 3;
      for (size_t q = 0; q < full; ++q)
        for (int c = 0; c < 3; ++c) planes[c * full + q] = unit[bytes[q * 3 + c]];
    }
  };
  zu::pool::parallelRange(static_cast<size_t>(count), 1, std::ref(candidatesToPlanes));
  const auto queryToPlanes = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (int c = 0; c < Ww_; ++c) {
        const uint8_t* px = rgbAt + (r * cw + c) * 3;
        for (int ch = 0; ch < 3; ++ch)
          queryPlanes_[ch * full + r * Ww_ + c] = unit[px[ch]];
      }
  };
  zu::pool::parallelRange(static_cast<size_t>(Hw_), 8, std::ref(queryToPlanes));

  // Needs the candidate and query planes complete, and fills synth_ and headWeights_, which the
  // rest of this method reads.
  head_->forward(candPlanes_.data(), count, queryPlanes_.data(), support_.data(), synth_.data(), headWeights_.data());
  timings_.head_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - headStart).count();
  timings_.head_conv_s = head_->convSeconds();

  // Synthesis-weight statistics over the support.
  const float* synthW = headWeights_.data() + static_cast<size_t>(count) * full;
  int64_t nSupport = 0;
  double sum = 0.0, mx = 0.0;
  for (size_t q = 0; q < full; ++q)
    if (support_[q]) {
      ++nSupport;
      sum += synthW[q];
      mx = std::max(mx, static_cast<double>(synthW[q]));
    }
  // With an empty support the zeros set at the start remain and the running statistics are not
  // touched. sum_of_means gains one mean per frame, so frames count equally whatever their support
  // size.
  if (nSupport > 0) {
    const double mean = sum / static_cast<double>(nSupport);
    out->synth_mean = static_cast<float>(mean);
    out->synth_max = static_cast<float>(mx);
    stats_.frames += 1;
    stats_.pixels += nSupport;
    stats_.sum_of_means += mean;
    stats_.max = std::max(stats_.max, mx);
  }

  // Carry the most heavily weighted candidates into the next frame.
  std::vector<float>& score = rankScore_;
  score.assign(static_cast<size_t>(count), 0.0f);
  // Each candidate's sum runs in pixel order; the candidates' sums advance side by side.
  for (size_t q = 0; q < full; ++q)
    for (int i = 0; i < count; ++i) score[i] += headWeights_[static_cast<size_t>(i) * full + q];
  // Negated so that the ascending sort puts the heaviest first, with ties going to the earlier
  // position. Sums 3, 9, 9 become -3, -9, -9 and rank as 1, 2, 0.
  for (int i = 0; i < count; ++i) score[i] = -score[i];
  std::vector<int>& rank = rank_;
  rank.resize(static_cast<size_t>(count));
  std::iota(rank.begin(), rank.end(), 0);
  std::sort(rank.begin(), rank.end(),
            [&](int a, int b) { return score[a] < score[b] || (!(score[b] < score[a]) && a < b); });
  carried_.clear();
  // rank holds positions in S, so S[rank[i]] stores donor numbers, which stay meaningful when the
  // next frame's set is ordered differently. A negative hysteresis carries nothing.
  for (int i = 0; i < std::min(std::max(cfg_.hysteresis, 0), count); ++i) carried_.push_back(S[rank[i]]);
  carriedFrame_ = p.frame;

  out->window.resize(full * 3);
  uint8_t* win = out->window.data();
  const auto writeWindow = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (int c = 0; c < Ww_; ++c) {
        // The mask is the mixing factor: 0 keeps the frame's pixel and 255 takes the synthesized
        // one. Mask 51 gives m = 0.2, so a query of 0.5 and a synthesis of 1.0 mix to 0.6, stored
        // as 153.
        const float m = unit[maskAt[r * cw + c]];
        const size_t q = r * Ww_ + c;
        for (int ch = 0; ch < 3; ++ch) {
          const float v = (1.0f - m) * queryPlanes_[ch * full + q] + m * synth_[ch * full + q];
          win[q * 3 + ch] = unitToByte(v);
        }
      }
  };
  zu::pool::parallelRange(static_cast<size_t>(Hw_), 4, std::ref(writeWindow));
  out->count = count;
}

}  // namespace zu::tessera
