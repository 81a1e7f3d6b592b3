// The teeth pass: per frame, find the mouth window, retrieve the donor mouths of the bank that best
// match the visible teeth, blend them with the head and return the borrowed window. One frame of
// look-ahead: a result comes out one push late and flush releases the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zezezod/zu_blend_head.h"
#include "zezezod/zu_geometry_stamp.h"
#include "zezezod/zu_head_pt.h"

namespace zu::tessera {

struct ServeConfig {
  int32_t kshort = 512;
  double aperture_tol = 0.3;
  int32_t cut = 96;
  int32_t K = 64;
  int32_t hysteresis = 8;
  int32_t lookahead = 8;
  double luma_threshold = 100.0;
  double red_green_limit = 25.0;
  int32_t min_pixels = 32;
  double decay = 0.6;
  int32_t use_next_frame = 1;
};

// Parses the head configuration ("zezezod_head.v1.json").
ServeConfig parseServeConfig(const std::string& json);

struct BankData {
  std::vector<uint8_t> bands;  // n x band_h x band_w x 3, donor order
  std::vector<double> cent;    // n (x, y)
  double c_canon[2] = {0.0, 0.0};
  std::vector<double> aperture;  // n
  GeometryStamp stamp;
  int32_t n = 0;
};

struct FrameResult {
  std::vector<uint8_t> window;  // window_h x window_w x 3, empty when skipped
  bool skipped = false;
  std::string reason;
  int32_t count = 0;
  float synth_mean = 0.0f;
  float synth_max = 0.0f;
};

// Accumulated time of the pass's three heavy stages (steady clock).
struct PassTimings {
  double pooled_s = 0.0;  // pooled scoring of every donor
  double exact_s = 0.0;   // exact scoring of the kshort best
  double head_s = 0.0;    // candidate gathering and the blend head
  double head_conv_s = 0.0;  // of which the head's three convolutions
};

struct SynthStats {
  int64_t frames = 0;
  int64_t pixels = 0;
  double sum_of_means = 0.0;
  double max = 0.0;
};

class TeethPass {
 public:
  TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg);

  // shift: null or (dy, dx). Returns whether out was filled (false for the very first push).
  bool push(int frame, const uint8_t* rgb, const uint8_t* mask, const int* shift, FrameResult* out);
  bool flush(FrameResult* out);

  const SynthStats& synthStats() const { return stats_; }
  const PassTimings& timings() const { return timings_; }
  // Donors blended into the latest emitted frame, in set order (empty after a skipped frame).
  const std::vector<int>& lastCandidateSet() const { return lastSet_; }
  const ServeConfig& config() const { return cfg_; }
  const GeometryStamp& stamp() const { return stamp_; }

  // Steps of a frame, exposed for tests and tools.
  struct Shift {
    bool usable = false;
    const char* reason = "";
    int dy = 0, dx = 0;
  };
  Shift deriveShift(const uint8_t* mask, const int* shift) const;
  // Weight map and pooled query of the frame's shifted window (updates the temporal carry).
  void retrievePrepare(const uint8_t* rgb, const uint8_t* mask, int dy, int dx);
  // After retrievePrepare: pooled scores of every donor, exact scores of the first min(kshort, n)
  // donors of the pooled ranking (exact[i] belongs to the i-th of that ranking).
  void retrieveScores(std::vector<float>* pooled, std::vector<float>* exact);
  void retrieve(const uint8_t* rgb, const uint8_t* mask, int dy, int dx, std::vector<int>* cands);
  // Donors scored together by the exact stage.
  static constexpr int kExactBatch = 16;
  // Exact score numerators of count <= kExactBatch donors over window rows [rBegin, rEnd) of the
  // prepared frame; scratch holds exactScratchStride() floats.
  void exactTermsFromBand(const int* donors, int count, int rBegin, int rEnd, float* scratch, float* sums) const;
  size_t exactScratchStride() const { return static_cast<size_t>(kExactBatch + 1) * Ww_; }
  const std::vector<float>& weightMap() const { return weightMap_; }
  float weightSum() const { return weightSum_; }
  // Candidate window of donor d under the emit placement, Hw x Ww x 3 bytes (0 where uncovered).
  void gatherWindowU8(int d, int dy, int dx, uint8_t* out) const;
  // Canonical half planes of donor d (dy = dx = 0), 3 x Hw x Ww.
  void canonicalWindowF16(int d, uint16_t* out) const;
  const std::vector<uint16_t>& index() const { return index_; }

  // Selection over pooled and exact scores (exact[i] belongs to the i-th donor of the pooled order).
  static std::vector<int> retrieveSelect(const std::vector<float>& pooled, const std::vector<float>& exact,
                                         const std::vector<double>& aperture, const ServeConfig& cfg);
  static void selectInto(const std::vector<float>& pooled, const std::vector<float>& exact,
                         const std::vector<double>& aperture, const ServeConfig& cfg, std::vector<int>* order,
                         std::vector<int>* order2, std::vector<int>* picked);

 private:
  struct Pending {
    int frame = 0;
    std::vector<uint8_t> rgb, mask;  // canvas-sized; only the window rows are kept
    bool usable = false;
    std::string reason;
    int dy = 0, dx = 0;
    std::vector<int> cands;
  };

  void buildIndex();
  void emit(const Pending& p, const std::vector<int>* next, FrameResult* out);
  // Band pixel (r', c') of donor d for window pixel (r, c) with the donor placed at offset (oy, ox).
  int bandRow(int d, int dy, int r) const;
  int bandCol(int d, int dx, int c) const;
  // Exact terms w * half(mean difference / 3) of donor d over columns [c0, c1) of window row r,
  // into u (t receives the mean differences).
  void exactRowTerms(int d, int r, int c0, int c1, float* t, float* u) const;

  GeometryStamp stamp_;
  ServeConfig cfg_;
  BankData bank_;
  int n_ = 0, bandH_ = 0, bandW_ = 0;
  int Hw_ = 0, Ww_ = 0, Hp_ = 0, Wp_ = 0;
  std::vector<int> offx_, offy_;
  std::vector<uint8_t> bandMask_;
  std::vector<uint16_t> index_;  // n x 3 x Hp x Wp halves
  bool useLanes_ = false;        // whether the donor-per-lane kernels run on this processor
  std::vector<uint16_t> indexLanes_;  // index_ interleaved by donor groups (when useLanes_)

  // Retrieval work of the current frame.
  std::vector<float> weightMap_, prevWeight_;
  bool hasPrev_ = false;
  float weightSum_ = 1.0f;
  std::vector<uint8_t> winRgb_;         // the frame's shifted window, Hw x Ww x 3 (0 outside the canvas)
  std::vector<uint8_t> winMask_;        // its delivery mask, Hw x Ww
  std::vector<float> planes_;           // 3 x Hw x Ww, value / 255 of the shifted window
  std::vector<float> queryHalf_;        // 3 x Hw x Ww, half(value / 255) (when useLanes_)
  std::vector<uint16_t> pooledQuery_;   // 3 x Hp x Wp
  std::vector<uint16_t> pooledWeight_;  // Hp x Wp
  std::vector<float> pooledQueryF_, pooledWeightF_;  // their float values
  float pooledWeightSum_ = 1e-4f;
  std::vector<float> pooledScore_, exactScore_;
  std::vector<float> exactScratch_;  // one exactScratchStride() block per batch of the exact stage
  std::vector<int> order_, selectOrder_, selectOrder2_;

  // Emit work.
  std::vector<uint8_t> support_;
  std::vector<uint8_t> candBytes_;   // K x Hw x Ww x 3
  std::vector<float> candPlanes_;    // K x 3 x Hw x Ww
  std::vector<float> queryPlanes_;   // 3 x Hw x Ww
  std::vector<float> synth_;         // 3 x Hw x Ww
  std::vector<float> headWeights_;   // (K + 1) x Hw x Ww
  std::unique_ptr<BlendHeadForward> head_;

  Pending pending_, incoming_;
  bool hasPending_ = false;
  std::vector<int> carried_;
  std::vector<int> lastSet_;
  std::vector<int> nextHead_, rest_, set_, rank_;  // emit scratch
  std::vector<float> rankScore_;
  int carriedFrame_ = 0;
  SynthStats stats_;
  PassTimings timings_;
};

}  // namespace zu::tessera
