// Blend-head weights read from a training-framework checkpoint without the framework: a stored
// ZIP reader and a restricted unpickler that knows only what a plain state dictionary uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zu::tessera {

struct HeadWeights {
  std::vector<float> cand0_w;  // [16, 7, 3, 3]
  std::vector<float> cand0_b;  // [16]
  std::vector<float> cand2_w;  // [16, 16, 3, 3]
  std::vector<float> cand2_b;  // [16]
  std::vector<float> cand4_w;  // [1, 16, 3, 3]
  std::vector<float> cand4_b;  // [1]
  std::vector<float> syn0_w;   // [16, 3, 3, 3]  (BlendHead(16) only)
  std::vector<float> syn0_b;   // [16]
  std::vector<float> syn2_w;   // [1, 16, 3, 3]
  std::vector<float> syn2_b;   // [1]

  size_t params() const;
};

// Throws std::runtime_error naming the first problem; nothing is returned partially.
HeadWeights loadHeadPt(const std::vector<uint8_t>& file);
HeadWeights loadHeadPt(const uint8_t* data, size_t size);

}  // namespace zu::tessera
