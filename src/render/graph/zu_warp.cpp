// Finding the director's warp block and replacing it (with its source cone) by WarpDirector.
#include "render/graph/zu_warp.h"

#include <set>

#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_source_cone.h"

namespace zu {

namespace {

// Index of the node that warps `source`, -1 when none; -2 when two do.
long findTip(const std::vector<GsNodeInfo>& nodes, const std::string& source) {
  long tip = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GsNodeInfo& n = nodes[i];
    if ((n.opType != "GridSample" && n.opType != "GridSampleFast") || n.inputs.size() < 2) continue;
    if (n.inputs[0] != source) continue;
    if (tip >= 0) return -2;
    tip = long(i);
  }
  return tip;
}

// In ONNX, field 12 holds one graph output; a block value listed there leaves the block even if no
// node reads it.
void graphOutputNames(GsSlice graph, std::set<std::string>& out) {
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 12 && f.wire == 2) out.insert(gsFirstStr(f.payload, 1));
}

// The finder with the node records and the marked block kept for the rewrite.
int64_t findBlock(const std::vector<uint8_t>& model, WarpBlock& block, std::vector<GsNodeInfo>& nodes,
                  std::set<std::string>& inputs, std::set<std::string>& inits, std::vector<uint8_t>& marked,
                  long& tipIndex, std::string& reason) {
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) {
    reason = "no graph";
    return 0;
  }
  std::string source;
  if (findSourceConeBoundary(model, source) != 1 || source.empty()) {
    reason = "not one Concat consuming P_rgb";
    return 0;
  }
  gsReadGraph(graph, nodes, inputs, inits);
  const long tip = findTip(nodes, source);
  if (tip == -2) {
    reason = "two GridSamples on the cone's tip";
    return 0;
  }
  if (tip < 0) {
    reason = "no GridSample consuming '" + source + "'";
    return 0;
  }
  const GsNodeInfo& t = nodes[size_t(tip)];
  // The WarpDirector kernel computes just this variant, with pixel position ((g + 1) * size - 1) /
  // 2, so replacing any other GridSample would change results. A GridSampleFast node is accepted
  // without this look at its attributes.
  if (t.opType == "GridSample" && !gsIsRewritableGridSample(hcPayload(t.whole))) {
    reason = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (t.outputs.empty() || t.outputs[0].empty()) {
    reason = "the fused GridSample has no output";
    return 0;
  }
  const std::string& tipOut = t.outputs[0];

  marked.assign(nodes.size(), 0);
  marked[size_t(tip)] = 1;
  std::set<std::string> values{tipOut};
  auto reads = [&values](const GsNodeInfo& n) {
    for (const auto& in : n.inputs)
      if (values.count(in)) return true;
    return false;
  };
  auto adopt = [&](size_t i) {
    marked[i] = 1;
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) values.insert(o);
  };
  // Slices join in a single pass and must read the GridSample's output directly; a Slice of a
  // later value stays outside.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (marked[i] || nodes[i].opType != "Slice") continue;
    for (const auto& in : nodes[i].inputs)
      if (in == tipOut) {
        adopt(i);
        break;
      }
  }
  // Repeats until nothing joins, so node order does not matter. One input from the block is
  // enough; the other may come from outside, and the node that made it stays unmarked. Each repeat
  // marks at least one more node, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string& op = nodes[i].opType;
      if (marked[i] || (op != "Mul" && op != "Sub" && op != "Add") || !reads(nodes[i])) continue;
      adopt(i);
      changed = true;
    }
  }

  std::set<std::string> graphOutputs;
  graphOutputNames(graph, graphOutputs);
  // A set, so a value with several outside readers counts as one exit. The replacement node has a
  // single output, hence exactly one value may leave.
  std::set<std::string> exits;
  for (const auto& v : values) {
    if (v == tipOut) continue;
    bool leaves = graphOutputs.count(v) > 0;
    for (size_t i = 0; i < nodes.size() && !leaves; ++i)
      if (!marked[i])
        for (const auto& in : nodes[i].inputs)
          if (in == v) leaves = true;
    if (leaves) exits.insert(v);
  }
  if (exits.size() != 1) {
    reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }
  const std::string& grid = t.inputs[1];
  // A grid that is a graph input or initializer is refused, since no node outputs it; an absent
  // grid has an empty name and matches nothing.
  bool gridProduced = false;
  for (const auto& n : nodes)
    for (const auto& o : n.outputs) gridProduced = gridProduced || (!grid.empty() && o == grid);
  if (!gridProduced) {
    reason = "the grid has no producer";
    return 0;
  }
  // Marks are 0 or 1, so their sum is the node count: a GridSample, four Slices, three Mul, two
  // Sub and one Add give 11.
  int64_t count = 0;
  for (uint8_t m : marked) count += m;
  block.source = source;
  block.grid = grid;
  block.exit = *exits.begin();
  block.nodes = count;
  tipIndex = tip;
  return count;
}

}  // namespace

int64_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& reason) {
  if (!out) {
    reason = "no out param";
    return 0;
  }
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  std::vector<uint8_t> marked;
  long tip = -1;
  WarpBlock block;
  const int64_t n = findBlock(model, block, nodes, inputs, inits, marked, tip, reason);
  if (n > 0) *out = block;
  return n;
}

int64_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  WarpBlock block;
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  std::vector<uint8_t> removal;
  long tip = -1;
  if (findBlock(model, block, nodes, inputs, inits, removal, tip, reason) == 0) return 0;

  std::vector<uint8_t> cone;
  if (!gsSourceCone(nodes, inputs, inits, block.source, cone, reason)) return 0;
  if (findTip(nodes, block.source) != tip) {
    reason = "the GridSample moved between passes";
    return 0;
  }
  int64_t removed = 0;
  for (size_t i = 0; i < removal.size(); ++i) {
    // WarpDirector reads P_rgb itself, so the nodes that fed the GridSample go with the block. The
    // || keeps marks at 0 or 1 for the count.
    removal[i] = removal[i] || cone[i];
    removed += removal[i];
  }

  const GsSlice graph = gsGraphOf(model);
  std::vector<uint8_t> body;
  body.reserve(graph.n + 128);
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 2) {
      // Counts node fields in file order, which must match the order of nodes, because removal and
      // tip are indices into it.
      const size_t i = nodeIndex++;
      // ONNX wants nodes in topological order: in the GridSample's place, the new node follows the
      // grid's producer and precedes the exit's readers. It reuses the exit's name, so those
      // readers need no edit.
      if (long(i) == tip) {
        std::vector<uint8_t> node;
        gsPutStr(node, 1, "P_rgb");
        gsPutStr(node, 1, block.grid);
        gsPutStr(node, 2, block.exit);
        gsPutStr(node, 3, "zu_warp_director");
        gsPutStr(node, 4, "WarpDirector");
        gsPutStr(node, 7, kCustomOpDomain);
        gsPutBytes(body, 1, node.data(), node.size());
      }
      if (removal[i]) continue;
    } else if (f.number == 13 && f.wire == 2 && gsFirstStr(f.payload, 1) == block.source) {
      continue;
    }
    gsPutRaw(body, f.whole);
  }
  // This is the first write to model, so a refusal above leaves it untouched. ONNX requires an
  // opset import for each operator domain used, hence the domain argument.
  gsReplaceGraphImporting(model, body, kCustomOpDomain);
  return removed;
}

}  // namespace zu
