/*
 * Supplies ONNX models to the render tests and runs them through ONNX Runtime. Models are either
 * written by a Python script or encoded here field by field; both arrive as byte vectors that
 * makeSession can load. runSession feeds float tensors by name and returns copies of the requested
 * outputs, ready for maxAbsDiff. The fixture directory and the runtime environment are
 * function-local statics, created on first use and then shared.
 */
#include "graph_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

#include <unistd.h>

#include "common/read_file.h"
#include "common/run_script.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu::test {

const std::string& graphFixtureDir() {
  // Heap-held so that the exit-time clean-up still sees it.
  static const std::string* dir = [] {
    // The process id keeps test processes running in parallel from deleting each other's fixtures.
    const std::string d = std::string(ZU_TEST_BINARY_DIR) + "/render_fixtures_" + std::to_string(getpid());
    testcommon::runOrThrow("mkdir -p '" + d + "' && " +
                               testcommon::pythonCommand("tests/render/fixtures/make_graphs.py",
                                                         "'" + d + "' '" + kCustomOpDomain + "' '" + kCustomOpDomainInt8 + "'"),
                           "fixture script failed");
    // The handler calls this function again at exit and gets the stored path, without running the
    // script a second time.
    std::atexit([] { std::system(("rm -rf '" + graphFixtureDir() + "'").c_str()); });
    return new std::string(d);
  }();
  return *dir;
}

std::vector<uint8_t> readFixture(const std::string& name) {
  return testcommon::readBytes(graphFixtureDir() + "/" + name + ".onnx");
}

Ort::Env& ortEnv() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "zu-render-test");
  return env;
}

// The numbers are ONNX ModelProto field numbers: 1 is the IR version, 7 the graph, which must
// already be encoded.
std::vector<uint8_t> customDomainModel(const std::vector<uint8_t>& graph, const std::string& domain) {
  std::vector<uint8_t> model;
  gsPutVarintField(model, 1, 8);
  gsPutBytes(model, 7, graph.data(), graph.size());
  gsPutOpsetImport(model, "", 17);
  gsPutOpsetImport(model, domain, 1);
  return model;
}

std::vector<uint8_t> loneSymbolicNode(const std::string& op, const std::string& image) {
  std::vector<uint8_t> node, graph;
  // Input order matters: the image is operand 0 and the grid operand 1.
  gsPutStr(node, 1, image);
  gsPutStr(node, 1, "grid");
  gsPutStr(node, 2, "Y");
  gsPutStr(node, 4, op);
  gsPutStr(node, 7, kCustomOpDomain);
  gsPutBytes(graph, 1, node.data(), node.size());
  gsPutStr(graph, 2, "g");
  // Fixes the rank at 4 for both inputs and the output.
  const int64_t any[4] = {0, 0, 0, 0};
  gsPutTensorValueInfo(graph, 11, image, any, 4);
  gsPutTensorValueInfo(graph, 11, "grid", any, 4);
  gsPutTensorValueInfo(graph, 12, "Y", any, 4);
  return customDomainModel(graph, kCustomOpDomain);
}

Ort::Session makeSession(const std::vector<uint8_t>& model, int threads) {
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(threads);
  opts.SetInterOpNumThreads(1);
  opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
  // Custom operators must be registered before the Session is constructed, since loading the model
  // resolves its nodes.
  registerGridSampleFast(opts);
  registerInt8ConvVNNI(opts);
  return Ort::Session(ortEnv(), model.data(), model.size(), opts);
}

std::vector<Fetched> runSession(Ort::Session& session, const std::vector<Feed>& feeds,
                                const std::vector<std::string>& outputs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> inNames, outNames;
  for (const auto& f : feeds) {
    // The tensor borrows the feed's buffer instead of copying it, so feeds must stay alive and
    // unchanged until Run returns.
    values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(f.data.data()), f.data.size(),
                                                     f.shape.data(), f.shape.size()));
    inNames.push_back(f.name.c_str());
  }
  for (const auto& o : outputs) outNames.push_back(o.c_str());
  auto res = session.Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(), outNames.data(),
                         outNames.size());
  std::vector<Fetched> out;
  for (auto& v : res) {
    Fetched f;
    auto info = v.GetTensorTypeAndShapeInfo();
    f.shape = info.GetShape();
    // Outputs are read as float without conversion, and copied because the runtime's values are
    // released on return.
    const float* p = v.GetTensorData<float>();
    f.data.assign(p, p + info.GetElementCount());
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    // std::max(m, d) would keep m for a NaN and hide it; infinity fails any finite tolerance.
    if (std::isnan(d)) return std::numeric_limits<float>::infinity();
    m = std::max(m, d);
  }
  return m;
}

}  // namespace zu::test
