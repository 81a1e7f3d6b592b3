// Reading the m4b director's weights out of its ONNX file and resolving the topology the native
// backend implements.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zu::conv {

struct Tensor {
  std::vector<int64_t> dims;
  std::vector<float> data;
  size_t count() const { return data.size(); }
};

// Every float initializer of the graph by name, and the graph input "pooled64"'s dims.
struct OnnxWeights {
  std::map<std::string, Tensor> initializers;
  std::vector<int64_t> pooledDims;
};

// Reads the whole file and its initializers. Throws "zu_conv: cannot open " / "zu_conv: short
// read " + path, the wire reader's errors, "onnx: non-fp32 initializer " / "onnx: no data for "
// / "onnx: raw size mismatch " + name and "zu_conv: pooled64 input not found".
OnnxWeights loadOnnx(const std::string& path);
// The same from bytes already in memory (the path only names them in messages).
OnnxWeights parseOnnx(const std::vector<uint8_t>& bytes);

// The SSA-named initializers of the m4b graph.
struct M4bNames {
  std::string preWeight, preBias, grid32, basis;
};

// Every named initializer the layers and heads read.
const std::vector<std::string>& m4bNamedInitializers();

// Resolves the SSA names; returns the reason of the first failure, empty on success.
std::string m4bResolve(const OnnxWeights& w, M4bNames& names);

// The refusal thrown for a resolution failure.
std::string notM4bMessage(const std::string& reason);

}  // namespace zu::conv
