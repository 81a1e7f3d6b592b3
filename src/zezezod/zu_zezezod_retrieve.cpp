// Retrieval of the teeth pass: the pooled donor index, the frame's weight map and pooled query,
// the two-stage scoring and the candidate selection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>

#include "base/zu_half.h"
#include "base/zu_pool.h"
#include "base/zu_simd.h"
#include "zezezod/zu_difference_table.h"
#include "zezezod/zu_tessera_num.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_lanes.h"

namespace zu::tessera {

namespace {

// Mean of the 4 x 4 block (py, px) of a plane of width w, summed row by row.
float blockMean4(const float* plane, int w, int py, int px) {
  float s = 0.0f;
  for (int y = 0; y < 4; ++y) {
    const float* row = plane + static_cast<size_t>(4 * py + y) * w + 4 * px;
    for (int x = 0; x < 4; ++x) s += row[x];
  }
  return s / 16.0f;
}

// Half-float bits of b / 255 for the 256 byte values. The static is built once, even if pool
// threads make the first call together, and the array is not deleted, so the pointer stays valid.
const uint16_t* byteHalfTable() {
  static const auto* table = [] {
    auto* t = new uint16_t[256];
    for (int b = 0; b < 256; ++b) t[b] = zu::half::fromFloat(static_cast<float>(b) / 255.0f);
    return t;
  }();
  return table;
}

// half(b / 255) as a float for every byte b.
const float* byteUnitHalfTable() {
  static const auto* table = [] {
    auto* t = new float[256];
    for (int b = 0; b < 256; ++b) t[b] = zu::half::round(static_cast<float>(b) / 255.0f);
    return t;
  }();
  return table;
}

}  // namespace

// Writes donor d's window at zero shift as three planes of half floats; out must hold 3 * Hw_ *
// Ww_ values. Positions that bandRow and bandCol map outside the stored band stay black.
void TeethPass::canonicalWindowF16(int d, uint16_t* out) const {
  const size_t full = static_cast<size_t>(Hw_) * Ww_;
  const uint16_t* h8 = byteHalfTable();
  const uint8_t* band = bank_.bands.data() + static_cast<size_t>(d) * bandH_ * bandW_ * 3;
  // The loops below skip uncovered pixels and buildIndex reuses the buffer, so without this the
  // previous donor would show through.
  std::fill(out, out + 3 * full, 0);
  for (int r = 0; r < Hw_; ++r) {
    const int br = bandRow(d, 0, r);
    if (br < 0 || br >= bandH_) continue;
    for (int c = 0; c < Ww_; ++c) {
      const int bc = bandCol(d, 0, c);
      if (bc < 0 || bc >= bandW_) continue;
      const uint8_t* s = band + (static_cast<size_t>(br) * bandW_ + bc) * 3;
      for (int ch = 0; ch < 3; ++ch) out[ch * full + static_cast<size_t>(r) * Ww_ + c] = h8[s[ch]];
    }
  }
}

// Pools each donor's window into index_, laid out donor, plane, row, column, for the first stage
// of retrieveScores. Pixels pass through half precision before the mean, and the mean is rounded
// to half again; changing either step changes the scores.
void TeethPass::buildIndex() {
  const size_t full = static_cast<size_t>(Hw_) * Ww_;
  const size_t pooled = static_cast<size_t>(Hp_) * Wp_;
  index_.assign(static_cast<size_t>(n_) * 3 * pooled, 0);
  zu::pool::parallelRange(static_cast<size_t>(n_), 1, [&](size_t begin, size_t end) {
    std::vector<uint16_t> halfPlanes(3 * full);
    std::vector<float> planes(3 * full);
    for (size_t d = begin; d < end; ++d) {
      canonicalWindowF16(static_cast<int>(d), halfPlanes.data());
      zu::simd::f16ToF32(halfPlanes.data(), planes.data(), planes.size());
      uint16_t* dst = index_.data() + d * 3 * pooled;
      for (int ch = 0; ch < 3; ++ch)
        for (int py = 0; py < Hp_; ++py)
          for (int px = 0; px < Wp_; ++px)
            dst[ch * pooled + static_cast<size_t>(py) * Wp_ + px] =
                zu::half::fromFloat(blockMean4(planes.data() + ch * full, Ww_, py, px));
    }
  });
  if (!useLanes_) return;
  // The same index interleaved by donor: group g holds pixel-major, plane, then its kGroup donors
  // (a group past the last donor is padded with zeros).
  const size_t G = lanes::kGroup;
  const size_t groups = (static_cast<size_t>(n_) + G - 1) / G;
  indexLanes_.assign(groups * pooled * 3 * G, 0);
  for (size_t d = 0; d < static_cast<size_t>(n_); ++d) {
    const uint16_t* src = index_.data() + d * 3 * pooled;
    // Donor d starts at lane d % G of group d / G and then steps by G. With G = 8, donor 10 goes
    // to group 1, lane 2, and its value for pixel i, plane ch lands at (i * 3 + ch) * 8 + 2 within
    // the group.
    uint16_t* dst = indexLanes_.data() + (d / G) * pooled * 3 * G + d % G;
    for (size_t i = 0; i < pooled; ++i)
      for (size_t ch = 0; ch < 3; ++ch) dst[(i * 3 + ch) * G] = src[ch * pooled + i];
  }
}

// Builds the frame state that retrieveScores reads. It also updates the weight history, so it must
// run once per frame and in frame order; a second call on the same frame would decay the history
// twice.
void TeethPass::retrievePrepare(const uint8_t* rgb, const uint8_t* mask, int dy, int dx) {
  const size_t full = static_cast<size_t>(Hw_) * Ww_;
  const int cw = stamp_.canvas_w, ch = stamp_.canvas_h;
  const int y0 = stamp_.window_y0 + dy, x0 = stamp_.window_x0 + dx;
  const float* unit = byteUnitTable();
  const float* unitHalf = byteUnitHalfTable();
  const float lumaThreshold = static_cast<float>(cfg_.luma_threshold);
  const float redGreenLimit = static_cast<float>(cfg_.red_green_limit);
  // Per pixel, a row at a time on the pool: the shifted window, its planes and its teeth weights.
  // Bodies reach the pool through std::ref, so the pool's std::function allocates nothing.
  const auto windowRows = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const int y = y0 + static_cast<int>(r);
      for (int c = 0; c < Ww_; ++c) {
        const int x = x0 + c;
        const size_t q = r * Ww_ + c;
        // The shifted window may reach past the canvas edge; pixels there read as black and undelivered.
        const bool inside = y >= 0 && y < ch && x >= 0 && x < cw;
        const size_t at = inside ? static_cast<size_t>(y) * cw + x : 0;
        winMask_[q] = inside ? mask[at] : 0;
        uint8_t* px = &winRgb_[q * 3];
        for (int k = 0; k < 3; ++k) px[k] = inside ? rgb[at * 3 + k] : 0;
        if (useLanes_)
          for (int k = 0; k < 3; ++k) queryHalf_[k * full + q] = unitHalf[px[k]];
        const float R = px[0], G = px[1], B = px[2];
        for (int k = 0; k < 3; ++k) planes_[k * full + q] = unit[px[k]];
        const bool delivered = unit[winMask_[q]] > 0.5f;
        // Luma and its threshold are in byte units. For R, G, B = 200, 190, 170 luma is 59.8 +
        // 111.53 + 19.38 = 190.71 and |G - R| is 10; a strongly red lip pixel fails on the second
        // test.
        const float luma = 0.299f * R + 0.587f * G + 0.114f * B;
        const bool teeth = delivered && luma >= lumaThreshold && std::fabs(G - R) < redGreenLimit;
        weightMap_[q] = teeth ? 1.0f : 0.0f;
      }
    }
  };
  zu::pool::parallelRange(static_cast<size_t>(Hw_), 8, std::ref(windowRows));

  // Weights are 0 or 1 at this point, so the sum counts teeth pixels. With fewer than min_pixels
  // the whole delivered area gets weight 1 instead.
  float sum = 0.0f;
  for (size_t q = 0; q < full; ++q) sum += weightMap_[q];
  if (sum < static_cast<float>(cfg_.min_pixels))
    for (size_t q = 0; q < full; ++q) weightMap_[q] = unit[winMask_[q]] > 0.5f ? 1.0f : 0.0f;
  // A pixel that stops being teeth fades out: with decay 0.5 its weight goes 1, 0.5, 0.25 over
  // successive frames, because the history is saved after the maximum. It is kept in window
  // coordinates, so it moves with the shift.
  if (hasPrev_) {
    const float decay = static_cast<float>(cfg_.decay);
    for (size_t q = 0; q < full; ++q) weightMap_[q] = std::max(weightMap_[q], decay * prevWeight_[q]);
  }
  prevWeight_ = weightMap_;
  hasPrev_ = true;
  float total = 0.0f;
  for (size_t q = 0; q < full; ++q) total += weightMap_[q];
  // The floor of 1 keeps the exact-score division in retrieveScores defined when no pixel has
  // weight.
  weightSum_ = std::max(total, 1.0f);

  const size_t pooled = static_cast<size_t>(Hp_) * Wp_;
  const auto poolRows = [&](size_t begin, size_t end) {
    for (size_t py = begin; py < end; ++py)
      for (int px = 0; px < Wp_; ++px) {
        const size_t i = py * Wp_ + px;
        for (int k = 0; k < 3; ++k)
          pooledQuery_[k * pooled + i] =
              zu::half::fromFloat(blockMean4(planes_.data() + k * full, Ww_, static_cast<int>(py), px));
        pooledWeight_[i] = zu::half::fromFloat(blockMean4(weightMap_.data(), Ww_, static_cast<int>(py), px));
      }
  };
  zu::pool::parallelRange(static_cast<size_t>(Hp_), 2, std::ref(poolRows));
  float wp = 0.0f;
  for (size_t i = 0; i < pooled; ++i) wp += zu::half::toFloat(pooledWeight_[i]);
  pooledWeightSum_ = pooled ? wp : 1e-4f;
}

// Writes the weighted colour difference between the query and donor d into u for columns c0 to c1
// (exclusive) of row r. t is scratch that the lane path does not touch.
void TeethPass::exactRowTerms(int d, int r, int c0, int c1, float* t, float* u) const {
  const float* D = dTable();
  const float* w = &weightMap_[static_cast<size_t>(r) * Ww_];
  const uint8_t* q = &winRgb_[static_cast<size_t>(r) * Ww_ * 3];
  // Band column of window column c is bc0 + c: covered columns form one run.
  const int bc0 = bandCol(d, 0, 0);
  const int br = bandRow(d, 0, r);
  const bool rowCovered = br >= 0 && br < bandH_;
  // Splits the columns into uncovered, covered and uncovered runs. With bandW_ = 100, bc0 = -10,
  // c0 = 0 and c1 = 120, cov0 is 10 and cov1 is 110. On an uncovered row both equal c1, so the
  // first run takes the whole range.
  const int cov0 = rowCovered ? std::clamp(-bc0, c0, c1) : c1;
  const int cov1 = rowCovered ? std::clamp(bandW_ - bc0, cov0, c1) : c1;
  const uint8_t* band = bank_.bands.data() + static_cast<size_t>(d) * bandH_ * bandW_ * 3;
  if (useLanes_) {
    const size_t full = static_cast<size_t>(Hw_) * Ww_;
    const float* qh = queryHalf_.data() + static_cast<size_t>(r) * Ww_;
    const auto run = [&](int from, int to, const uint8_t* donor) {
      const float* query[3] = {qh + from, qh + full + from, qh + 2 * full + from};
      lanes::exactRowTerms(query, donor, w + from, static_cast<size_t>(to - from), u + from);
    };
    run(c0, cov0, nullptr);
    if (cov0 < cov1) run(cov0, cov1, band + (static_cast<size_t>(br) * bandW_ + bc0 + cov0) * 3);
    run(cov1, c1, nullptr);
    return;
  }
  const auto uncovered = [&](int c) {
    const uint8_t* qp = q + 3 * c;
    // D is indexed by query byte * 256 + donor byte. The donor byte is 0 here, so a missing pixel
    // counts as black, as it does in the pooled index.
    float v = D[qp[0] * 256];
    v = v + D[qp[1] * 256];
    v = v + D[qp[2] * 256];
    t[c] = v;
  };
  for (int c = c0; c < cov0; ++c) uncovered(c);
  if (cov0 < cov1) {
    const uint8_t* s = band + (static_cast<size_t>(br) * bandW_ + bc0) * 3;
    for (int c = cov0; c < cov1; ++c) {
      const uint8_t* qp = q + 3 * c;
      const uint8_t* sp = s + 3 * c;
      float v = D[qp[0] * 256 + sp[0]];
      v = v + D[qp[1] * 256 + sp[1]];
      v = v + D[qp[2] * 256 + sp[2]];
      t[c] = v;
    }
  }
  for (int c = cov1; c < c1; ++c) uncovered(c);
  for (int c = c0; c < c1; ++c) t[c] = t[c] / 3.0f;
  zu::simd::roundF16Mul(t + c0, w + c0, u + c0, static_cast<size_t>(c1 - c0));
}

// Sums exactRowTerms over rows rBegin to rEnd for several donors at once. count must not exceed
// kExactBatch, the size of acc, and scratch needs one row of Ww_ floats for t plus count rows for
// u.
void TeethPass::exactTermsFromBand(const int* donors, int count, int rBegin, int rEnd, float* scratch,
                                   float* sums) const {
  float* t = scratch;
  float* u = scratch + Ww_;  // count rows of Ww_
  float acc[kExactBatch];
  for (int k = 0; k < count; ++k) acc[k] = 0.0f;
  for (int r = rBegin; r < rEnd; ++r) {
    const float* w = &weightMap_[static_cast<size_t>(r) * Ww_];
    // Trims zero weights at both ends of the row: weights 0, 0, 0.5, 0, 1, 0 give c0 = 2 and c1 =
    // 5. Zeros in between stay in the run.
    int c0 = 0, c1 = Ww_;
    while (c0 < c1 && w[c0] == 0.0f) ++c0;
    while (c1 > c0 && w[c1 - 1] == 0.0f) --c1;
    if (c0 == c1) continue;
    for (int k = 0; k < count; ++k) exactRowTerms(donors[k], r, c0, c1, t, u + static_cast<size_t>(k) * Ww_);
    // Every donor's sum runs in pixel order; the donors' sums advance side by side. A pixel of
    // weight 0 contributes +0 (its mean difference is finite), which leaves a sum unchanged.
    for (int c = c0; c < c1; ++c)
      for (int k = 0; k < count; ++k) acc[k] = acc[k] + u[static_cast<size_t>(k) * Ww_ + c];
  }
  for (int k = 0; k < count; ++k) sums[k] = acc[k];
}

// Gives all n_ donors a cheap pooled score, then rescores the kshort best at full resolution.
// exact[j] belongs to the donor at rank j of order_, not to donor j. Lower is better in both.
void TeethPass::retrieveScores(std::vector<float>* pooled, std::vector<float>* exact) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const size_t P = static_cast<size_t>(Hp_) * Wp_;
  pooled->resize(static_cast<size_t>(n_));
  // Bodies reach the pool through std::ref, so the pool's std::function holds a reference and
  // allocates nothing per frame whatever the body captures.
  const auto scorePooled = [&](size_t begin, size_t end) {
    for (size_t d = begin; d < end; ++d) {
      const float s = zu::simd::retrieveTermPooled(index_.data() + d * 3 * P, pooledQuery_.data(),
                                                   pooledWeight_.data(), P);
      (*pooled)[d] = zu::half::round(s) / pooledWeightSum_;
    }
  };
  const size_t G = lanes::kGroup;
  const auto scorePooledGroups = [&](size_t begin, size_t end) {
    float sums[lanes::kGroup];
    for (size_t g = begin; g < end; ++g) {
      lanes::pooledGroupSums(indexLanes_.data() + g * P * 3 * G, pooledQueryF_.data(), pooledWeightF_.data(), P,
                             sums);
      for (size_t j = 0; j < G && g * G + j < static_cast<size_t>(n_); ++j)
        (*pooled)[g * G + j] = zu::half::round(sums[j]) / pooledWeightSum_;
    }
  };
  if (useLanes_) {
    zu::simd::f16ToF32(pooledQuery_.data(), pooledQueryF_.data(), pooledQuery_.size());
    zu::simd::f16ToF32(pooledWeight_.data(), pooledWeightF_.data(), pooledWeight_.size());
    zu::pool::parallelRange((static_cast<size_t>(n_) + G - 1) / G, 1, std::ref(scorePooledGroups));
  } else {
    zu::pool::parallelRange(static_cast<size_t>(n_), 1, std::ref(scorePooled));
  }

  const auto t1 = Clock::now();
  order_.resize(static_cast<size_t>(n_));
  std::iota(order_.begin(), order_.end(), 0);
  const std::vector<float>& ps = *pooled;
  // Equal scores go to the lower donor index, which fixes the order although std::sort is not
  // stable.
  std::sort(order_.begin(), order_.end(), [&](int a, int b) { return ps[a] < ps[b] || (!(ps[b] < ps[a]) && a < b); });

  // Finds the rows that hold weight. If none do, rBegin stays Hw_ and rEnd 0, so the exact sums
  // are 0 and the later tie-break keeps the pooled order.
  int rBegin = Hw_, rEnd = 0;
  for (int r = 0; r < Hw_; ++r)
    for (int c = 0; c < Ww_; ++c)
      if (weightMap_[static_cast<size_t>(r) * Ww_ + c] != 0.0f) {
        rBegin = std::min(rBegin, r);
        rEnd = std::max(rEnd, r + 1);
        break;
      }
  const size_t m = static_cast<size_t>(std::min(n_, cfg_.kshort));
  exact->resize(m);
  const float W = weightSum_;
  const size_t batches = (m + kExactBatch - 1) / kExactBatch;
  const auto scoreExact = [&](size_t begin, size_t end) {
    float sums[kExactBatch];
    for (size_t b = begin; b < end; ++b) {
      const size_t first = b * kExactBatch;
      const int count = static_cast<int>(std::min<size_t>(kExactBatch, m - first));
      // Batch b has its own slice of exactScratch_, so batches running at the same time do not
      // overwrite each other.
      exactTermsFromBand(order_.data() + first, count, rBegin, rEnd, exactScratch_.data() + b * exactScratchStride(),
                         sums);
      for (int k = 0; k < count; ++k) (*exact)[first + k] = sums[k] / W;
    }
  };
  zu::pool::parallelRange(batches, 1, std::ref(scoreExact));
  const auto t2 = Clock::now();
  timings_.pooled_s += std::chrono::duration<double>(t1 - t0).count();
  timings_.exact_s += std::chrono::duration<double>(t2 - t1).count();
}

// Re-ranks the pooled shortlist by exact score, then keeps donors whose aperture is close to the
// winner's. order2 holds positions in order, so a donor is read as order[order2[i]]. With an empty
// shortlist picked stays empty.
void TeethPass::selectInto(const std::vector<float>& pooled, const std::vector<float>& exact,
                           const std::vector<double>& aperture, const ServeConfig& cfg, std::vector<int>* order,
                           std::vector<int>* order2, std::vector<int>* picked) {
  const int n = static_cast<int>(pooled.size());
  // Index tie-breaks make these sorts stable without the temporary buffer std::stable_sort takes.
  order->resize(static_cast<size_t>(n));
  std::iota(order->begin(), order->end(), 0);
  // Must match the sort in retrieveScores: exact is stored by that rank, so another order here
  // would attach exact scores to the wrong donors.
  std::sort(order->begin(), order->end(),
            [&](int a, int b) { return pooled[a] < pooled[b] || (!(pooled[b] < pooled[a]) && a < b); });
  const int m = std::min({n, std::max(cfg.kshort, 1), static_cast<int>(exact.size())});
  order2->resize(static_cast<size_t>(m));
  std::iota(order2->begin(), order2->end(), 0);
  std::sort(order2->begin(), order2->end(),
            [&](int a, int b) { return exact[a] < exact[b] || (!(exact[b] < exact[a]) && a < b); });

  picked->clear();
  if (m == 0) return;
  const int best = (*order)[(*order2)[0]];
  const double a0 = aperture[best];
  // The tolerance is relative to the winner: a0 = 0.2 and aperture_tol = 0.25 give a limit of
  // 0.05, so an aperture of 0.18 is kept and 0.3 is not. The floor of 1e-6 stops the limit
  // collapsing to zero when a0 is 0.
  const double limit = cfg.aperture_tol * std::max(a0, 1e-6);
  const int walk = std::min(m, std::max(cfg.cut, 0));
  for (int i = 0; i < walk && static_cast<int>(picked->size()) < cfg.K; ++i) {
    const int d = (*order)[(*order2)[i]];
    if (std::fabs(aperture[d] - a0) <= limit) picked->push_back(d);
  }
  // Falls back to the winner when the walk accepted nothing, for example with cut at 0, so the
  // padding below has a last pick to repeat. With K = 4, picks 7 and 2 become 7, 2, 2, 2.
  if (picked->empty()) picked->push_back(best);
  while (static_cast<int>(picked->size()) < cfg.K) picked->push_back(picked->back());
}

std::vector<int> TeethPass::retrieveSelect(const std::vector<float>& pooled, const std::vector<float>& exact,
                                           const std::vector<double>& aperture, const ServeConfig& cfg) {
  std::vector<int> order, order2, picked;
  selectInto(pooled, exact, aperture, cfg, &order, &order2, &picked);
  return picked;
}

// The steps depend on each other through member state and must keep this order. cands receives
// donor indices, best exact score first, and the member buffers are reused from frame to frame.
void TeethPass::retrieve(const uint8_t* rgb, const uint8_t* mask, int dy, int dx, std::vector<int>* cands) {
  retrievePrepare(rgb, mask, dy, dx);
  retrieveScores(&pooledScore_, &exactScore_);
  selectInto(pooledScore_, exactScore_, bank_.aperture, cfg_, &selectOrder_, &selectOrder2_, cands);
}

}  // namespace zu::tessera
