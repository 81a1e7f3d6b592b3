// Forward pass of the teeth blend head: per-candidate logits from three 3x3 convolutions at half
// resolution, bilinear upsampling, a softmax over the candidates and the weighted blend.
#pragma once

#include <cstdint>
#include <vector>

#include "zezezod/zu_head_pt.h"

namespace zu::tessera {

class BlendHeadForward {
 public:
  // Windows of hw x ww pixels (both even), at most maxCount candidates.
  BlendHeadForward(const HeadWeights& weights, int hw, int ww, int maxCount);

  // cands: count x 3 planes of hw x ww; query: 3 planes; support: hw x ww bytes (non-zero = blend).
  // synth: 3 planes out; weights: (count + 1) maps of hw x ww out, the last (synthesis weight) all 0.
  void forward(const float* cands, int count, const float* query, const uint8_t* support, float* synth,
               float* weights);
  // Accumulated time spent in the three convolutions (steady clock).
  double convSeconds() const { return convSeconds_; }

 private:
  void convLayer(const float* in, int count, int cin, const std::vector<float>& w, const std::vector<float>& b,
                 int cout, float* out, bool relu);
  // Output rows [begin, end) of the bilinear upsampling by two, row = candidate * hw + y.
  void upsampleRows(const float* logits, size_t begin, size_t end);

  HeadWeights w_;
  int hw_, ww_, h2_, w2_, maxCount_;
  double convSeconds_ = 0.0;
  std::vector<float> pooledQuery_;  // 3 x h2 x w2
  std::vector<float> input_;        // count x 7 x h2 x w2
  std::vector<float> hidden1_;      // count x 16 x h2 x w2
  std::vector<float> hidden2_;
  std::vector<float> logits_;       // count x h2 x w2
  std::vector<float> upsampled_;    // count x hw x ww
  // Upsampling taps: source row/column pair and the fraction between them, per output row/column.
  std::vector<int> rowLo_, rowHi_, colLo_, colHi_;
  std::vector<float> rowFrac_, colFrac_;
  std::vector<float> rowMax_, rowSum_;  // softmax maximum and sum per pixel, hw x ww
};

}  // namespace zu::tessera
