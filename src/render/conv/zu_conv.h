// The native half-precision convolution backend: runs the fused m4b director network without
// ONNX Runtime, from the graph's own weights packed into halves, on a worker pool of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zu {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;
  // Batch B of the graph (the first dimension of its pooled64 input).
  virtual int batch() const = 0;
  // Per item i < n: half pooled64 row pooled[i] (64 x 32 x 32), half P row P[i] (512 x 512 x 3),
  // 63 floats of source keypoints ks + 63 i and driven keypoints kd + 63 i. Writes n planar RGB
  // crops [3, 512, 512] to out. Throws "zu_conv: bad n" unless 1 <= n <= batch().
  virtual void render(const uint16_t* const* pooled, const uint16_t* const* P, const float* ks, const float* kd, int n,
                      float* out) = 0;

  // True when this build can run the backend on this processor.
  static bool available();
  // True when the file is the m4b topology (the construction checks without packing).
  static bool graphSupported(const std::string& path);
  // Why graphSupported is false for this file (empty when it is true).
  static std::string unsupportedReason(const std::string& path);
  // Loads, checks and packs the graph and starts `threads` workers (threads < 1: one).
  static std::unique_ptr<ConvBackend> create(const std::string& path, int threads);
  // The arithmetic road in effect and the roads this processor has, one line for system reports:
  // "conv arithmetic: bf16 (this processor: float, bf16)".
  static std::string arithmeticReport();
};

// Wall time spent in each stage of a backend's renders since it was created (seconds), the number
// of render calls, and the multiply-adds of one item in each stage.
struct ConvStageTimes {
  double phaseA = 0, basisGemm = 0, warp = 0, correction = 0, tiles = 0;
  int64_t renders = 0, items = 0;
};
struct ConvStageWork {
  double phaseA = 0, basisGemm = 0, correction = 0, tiles = 0;
};
ConvStageTimes convStageTimes(const ConvBackend& backend);
ConvStageWork convStageWork(const ConvBackend& backend);

}  // namespace zu
