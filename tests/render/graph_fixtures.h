// Test helpers: the generated graph fixtures and a thin ONNX Runtime runner.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zu::test {

// Directory holding the models written by fixtures/make_graphs.py (generated once per process).
const std::string& graphFixtureDir();
std::vector<uint8_t> readFixture(const std::string& name);  // e.g. "warp" -> warp.onnx

// A model around an encoded GraphProto body: IR version 8, the default opset 17 and `domain` at
// version 1.
std::vector<uint8_t> customDomainModel(const std::vector<uint8_t>& graph, const std::string& domain);
// A model of one custom-domain node op(image, "grid") -> "Y" in the engine's custom domain, with
// every dimension symbolic so that ONNX Runtime lets any shape through to the kernel.
std::vector<uint8_t> loneSymbolicNode(const std::string& op, const std::string& image);

Ort::Env& ortEnv();
// A session on model bytes with the engine's custom domains registered.
Ort::Session makeSession(const std::vector<uint8_t>& model, int threads = 2);

struct Feed {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

struct Fetched {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Runs the session and returns the named outputs.
std::vector<Fetched> runSession(Ort::Session& session, const std::vector<Feed>& feeds,
                                const std::vector<std::string>& outputs);

std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed);

// Largest absolute difference; sizes must match (else +inf).
float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace zu::test
