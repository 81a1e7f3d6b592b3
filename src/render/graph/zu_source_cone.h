// The source cone: the nodes that compute the director's source features from "P_rgb" alone,
// and the split of a graph into a once-per-source-frame prep graph and a per-frame graph.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "render/graph/zu_onnx_wire.h"

namespace zu {

// Marks (cone[i] = 1) the nodes that compute `source` from "P_rgb". Constant producers stay
// unmarked. False with a reason when the cone reads another graph input, has a leaf without a
// producer, or when "P_rgb" or an inner cone value is also read outside the cone.
bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::set<std::string>& inputs,
                  const std::set<std::string>& initializers, const std::string& source,
                  std::vector<uint8_t>& cone, std::string& reason);

// Short description of a node for reasons: "<op> '<name>'".
std::string gsDescribeNode(const GsNodeInfo& node);

// Number of Concat nodes reading "P_rgb"; when exactly one, `name` is its first output.
int findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& name);

// The cone alone, with "P_rgb" as its only input and the boundary as its only output.
bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& name, std::vector<uint8_t>& prep,
                         std::string& reason);

// The graph without the cone; the boundary becomes a graph input of the given dimensions.
bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& name, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason);

}  // namespace zu
