/*
 * Splits a model in two at a named tensor. gsSourceCone walks backwards from that tensor to the
 * "P_rgb" input and marks the nodes that compute it, rejecting graphs where other nodes read the
 * input or the cone's inner values. buildSourceConePrep keeps the marked nodes and makes the
 * tensor the output; buildSourceConePerFrame drops them and makes it an input. The mask is indexed
 * by node order, so the model must stay unchanged between reading and rebuilding.
 * findSourceConeBoundary can supply the tensor name.
 */
#include "render/graph/zu_source_cone.h"

#include <unordered_map>

namespace zu {

namespace {

const char* const kSourceInput = "P_rgb";

// Shared preamble of both builders: a graph with a "P_rgb" input and the cone of `name`.
bool readCone(const std::vector<uint8_t>& model, const std::string& name, std::vector<uint8_t>& cone,
              std::string& reason) {
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  gsReadGraph(graph, nodes, inputs, inits);
  if (!inputs.count(kSourceInput)) {
    reason = "no P_rgb input";
    return false;
  }
  return gsSourceCone(nodes, inputs, inits, name, cone, reason);
}

// True when a node carries a subgraph attribute (AttributeProto g or graphs), whose body may
// read outer-scope tensors that the node's input list does not name.
bool nodeHasSubgraph(const GsNodeInfo& node) {
  GsReader r(hcPayload(node.whole));
  GsField f;
  while (r.next(f)) {
    if (f.number != 5 || f.wire != 2) continue;
    GsReader attr(f.payload);
    GsField a;
    while (attr.next(a))
      if ((a.number == 6 || a.number == 11) && a.wire == 2) return true;
  }
  return false;
}

// The tensors the nodes kept by `drop` read. False when a kept node has a subgraph: then every
// initializer must stay, since the subgraph may read any of them.
bool namesReadByKeptNodes(const std::vector<GsNodeInfo>& nodes, const std::vector<uint8_t>& drop,
                          std::set<std::string>& reads) {
  // `drop` needs one entry per node. After a false return `reads` may be incomplete, so the
  // callers then leave keepInitializers unset and no weight is dropped.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (drop[i]) continue;
    if (nodeHasSubgraph(nodes[i])) return false;
    reads.insert(nodes[i].inputs.begin(), nodes[i].inputs.end());
  }
  return true;
}

}  // namespace

std::string gsDescribeNode(const GsNodeInfo& node) {
  return node.opType + " '" + gsFirstStr(hcPayload(node.whole), 3) + "'";
}

// On success `cone` holds 1 for each node of the cone. On failure `reason` is set and the mask may
// be partly filled, so it must not be used.
bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::set<std::string>& inputs,
                  const std::set<std::string>& initializers, const std::string& source,
                  std::vector<uint8_t>& cone, std::string& reason) {
  cone.assign(nodes.size(), 0);
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer.emplace(o, i);

  std::vector<std::string> work{source};
  std::set<std::string> seen;
  while (!work.empty()) {
    const std::string t = work.back();
    work.pop_back();
    // The walk stops at the source input and at weights. Empty names stand for omitted optional
    // inputs.
    if (t.empty() || t == kSourceInput || initializers.count(t)) continue;
    // A tensor reached along several paths is expanded once.
    if (!seen.insert(t).second) continue;
    const auto it = producer.find(t);
    if (it == producer.end()) {
      reason = inputs.count(t) ? "cone reads graph input '" + t + "'" : "cone leaf '" + t + "' has no producer";
      return false;
    }
    const GsNodeInfo& n = nodes[it->second];
    // Constants are left unmarked, so the per-frame graph retains them while the prep builder
    // keeps them explicitly. Both halves can then read the same constant.
    if (n.opType == "Constant") continue;
    // A node with several outputs can be reached again through another of them; its inputs are
    // already queued.
    if (cone[it->second]) continue;
    cone[it->second] = 1;
    for (const auto& in : n.inputs) work.push_back(in);
  }

  // `source` is left out because it is the value meant to cross the split. For P_rgb -> Conv -> a
  // -> Relu -> s with source s, the set is {a}: an outside node may read s, but reading a fails.
  std::set<std::string> inner;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (cone[i])
      for (const auto& o : nodes[i].outputs)
        if (!o.empty() && o != source) inner.insert(o);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (cone[i]) continue;
    for (const auto& in : nodes[i].inputs) {
      // The per-frame graph loses this input, so an outside node that reads it would be left
      // without its data.
      if (in == kSourceInput) {
        reason = std::string(kSourceInput) + " is also read outside the cone by " + gsDescribeNode(nodes[i]);
        return false;
      }
      if (inner.count(in)) {
        reason = "cone value '" + in + "' escapes to " + gsDescribeNode(nodes[i]);
        return false;
      }
    }
  }
  return true;
}

// Looks for Concat nodes that read "P_rgb" directly and returns how many there are. `name`
// receives the first output only when there is exactly one and is cleared otherwise, so callers
// must check the count.
int findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& name) {
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  gsReadGraph(gsGraphOf(model), nodes, inputs, inits);
  int count = 0;
  std::string found;
  for (const auto& n : nodes) {
    if (n.opType != "Concat" || n.outputs.empty() || n.outputs[0].empty()) continue;
    bool readsSource = false;
    for (const auto& in : n.inputs) readsSource = readsSource || in == kSourceInput;
    if (!readsSource) continue;
    ++count;
    found = n.outputs[0];
  }
  if (count == 1)
    name = found;
  else
    name.clear();
  return count;
}

bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& name, std::vector<uint8_t>& prep,
                         std::string& reason) {
  std::vector<uint8_t> cone;
  if (!readCone(model, name, cone, reason)) return false;
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  gsReadGraph(gsGraphOf(model), nodes, inputs, inits);
  // Starts with everything dropped, then clears the entries for cone nodes and constants.
  std::vector<uint8_t> drop(nodes.size(), 1);
  bool anyCone = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (cone[i]) anyCone = true;
    if (cone[i] || nodes[i].opType == "Constant") drop[i] = 0;
  }
  // Happens when `name` is the source input itself, a weight or the output of a Constant: the walk
  // succeeds without marking a node.
  if (!anyCone) {
    reason = "empty cone";
    return false;
  }
  // Zeros make gsPutTensorValueInfo write four symbolic dimensions, so the output has rank 4 but
  // no fixed size.
  const int64_t dims[4] = {0, 0, 0, 0};
  // The edit stores pointers to `drop`, `name`, `dims` and `reads`, so these must live until
  // gsRebuild returns.
  GsGraphEdit edit;
  edit.keepOnlyPrgbInput = true;
  edit.dropOutputs = true;
  edit.nodeDropMask = &drop;
  edit.newValueName = &name;
  edit.newValueDims = dims;
  edit.newValueRank = 4;
  edit.newValueField = 12;
  // The prep graph keeps only the weights its nodes read (the runtime warns about every other one).
  std::set<std::string> reads;
  if (namesReadByKeptNodes(nodes, drop, reads)) edit.keepInitializers = &reads;
  gsRebuild(model, edit, prep);
  return true;
}

bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& name, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason) {
  std::vector<uint8_t> cone;
  if (!readCone(model, name, cone, reason)) return false;
  GsGraphEdit edit;
  edit.dropPrgbInput = true;
  // The cone mask serves directly as the drop mask: the nodes marked 1 are those that move to the
  // prep graph.
  edit.nodeDropMask = &cone;
  edit.newValueName = &name;
  edit.newValueDims = dims;
  edit.newValueRank = rank;
  edit.newValueField = 11;
  // The cone's own weights leave with the cone.
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits, reads;
  gsReadGraph(gsGraphOf(model), nodes, inputs, inits);
  // Reads are collected from the nodes that remain, so a weight shared with the cone is kept here
  // as well.
  if (namesReadByKeptNodes(nodes, cone, reads)) edit.keepInitializers = &reads;
  gsRebuild(model, edit, perFrame);
  return true;
}

}  // namespace zu
