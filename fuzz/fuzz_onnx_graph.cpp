// The protobuf wire reader, every load-time graph rewrite and the source-cone split on a model:
// a rewrite either declines (count 0), throws for malformed protobuf, or produces a model that
// parses again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_graph_normalise.h"
#include "render/graph/zu_onnx_wire.h"
#include "render/graph/zu_source_cone.h"
#include "render/graph/zu_warp.h"

namespace {

// Only whether this throws matters to the callers; the collected nodes and names are dropped on
// return.
void readWhole(const std::vector<uint8_t>& model) {
  std::vector<zu::GsNodeInfo> nodes;
  std::set<std::string> inputs, initializers;
  zu::gsReadGraph(zu::gsGraphOf(model), nodes, inputs, initializers);
}

// A produced model must parse: anything else is a finding.
void mustParse(const std::vector<uint8_t>& model, const char* what) {
  // Catches every std::exception, wider than the runtime_error accepted for raw input, because a
  // model produced here has no excuse for failing to parse.
  try {
    readWhole(model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: %s produced a model that does not parse: %s\n", what, e.what());
    std::abort();
  }
}

void rewrite(const std::vector<uint8_t>& model, const char* what,
             const std::function<long long(std::vector<uint8_t>&)>& fn) {
  // Each rewrite edits its own copy, so rewrites never stack and a half-edited model left by a
  // throw is discarded.
  std::vector<uint8_t> copy = model;
  long long count = 0;
  try {
    count = fn(copy);
  } catch (const std::runtime_error&) {
    return;  // malformed protobuf
  }
  // A count of 0 means the rewrite declined, so there is no produced model to check.
  if (count > 0) mustParse(copy, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> model(data, data + size);
  // Input that does not parse stops here. Past this point the original is known to be readable, so
  // a later parse failure can be blamed on the rewrite.
  try {
    readWhole(model);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::string reason;
  int canvas = 0, batch = 0;
  rewrite(model, "GridSample rewrite", [](std::vector<uint8_t>& m) { return zu::rewriteGridSampleToFast(m); });
  rewrite(model, "warp-block rewrite",
          [&](std::vector<uint8_t>& m) { return zu::rewriteWarpBlockToCustomOp(m, reason); });
  rewrite(model, "student blend", [](std::vector<uint8_t>& m) { return zu::normaliseStudentBlend(m); });
  rewrite(model, "head cubic resize", [](std::vector<uint8_t>& m) { return zu::rewriteHeadCubicResize(m); });
  rewrite(model, "lip contour bind",
          [&](std::vector<uint8_t>& m) { return zu::rewriteBindLipContour(m, reason, &canvas, &batch); });
  try {
    std::string boundary;
    // Only a result of exactly 1 leads to the split; any other result skips both builds.
    if (zu::findSourceConeBoundary(model, boundary) == 1) {
      std::vector<uint8_t> prep, perFrame;
      // mustParse aborts instead of throwing, so the catch below cannot hide a bad model. The
      // per-frame build is tried even when this one returns false.
      if (zu::buildSourceConePrep(model, boundary, prep, reason)) mustParse(prep, "source-cone prep");
      // A fixed four-dimensional shape for the boundary tensor, passed with its rank of 4.
      const int64_t dims[4] = {1, 8, 4, 4};
      if (zu::buildSourceConePerFrame(model, boundary, dims, 4, perFrame, reason))
        mustParse(perFrame, "source-cone per-frame graph");
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
