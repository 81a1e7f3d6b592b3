// The native backend's ONNX loader on arbitrary bytes: every initializer is read, dims against
// data size checked, and the m4b names resolved; a refusal is a runtime_error, anything else a
// finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/conv/zu_conv_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  zu::conv::OnnxWeights weights;
  try {
    weights = zu::conv::parseOnnx(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  // Every tensor read must hold exactly the elements its dims promise.
  for (const auto& [name, t] : weights.initializers) {
    size_t count = 1;
    for (int64_t d : t.dims) count *= size_t(d);
    if (count != t.count()) __builtin_trap();
  }
  zu::conv::M4bNames names;
  const std::string reason = zu::conv::m4bResolve(weights, names);
  if (reason.empty() && !weights.initializers.count(names.basis)) __builtin_trap();
  return 0;
}
