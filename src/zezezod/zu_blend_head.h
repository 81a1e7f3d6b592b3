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

  HeadWeights w_;
  int hw_, ww_, h2_, w2_, maxCount_;
  double convSeconds_ = 0.0;
  std::vector<float> pooledQuery_;  // 3 x h2 x w2
  std::vector<float> input_;        // count x 7 x h2 x w2
  std::vector<float> hidden1_;      // count x 16 x h2 x w2
  std::vector<float> hidden2_;
  std::vector<float> logits_;       // count x h2 x w2
  std::vector<float> upsampled_;    // count x hw x ww
};

}  // namespace zu::tessera
