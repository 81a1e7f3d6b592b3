// Binds the per-frame lip-contour mask into the director's compose: alpha -> Min(alpha, lip_delivery).
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "render/graph/zu_graph_normalise.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu {

namespace {

// Lookup tables over one parsed graph: nodes in file order, the producing node of each tensor, and
// the initializers by name. The bind step searches one for the alpha, and checkBound builds a
// second from the rewritten bytes.
struct GraphView {
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  std::unordered_map<std::string, size_t> producer;
  std::map<std::string, GsSlice> initTensors;

  explicit GraphView(GsSlice graph) {
    gsReadGraph(graph, nodes, inputs, inits);
    for (size_t i = 0; i < nodes.size(); ++i)
      for (const auto& o : nodes[i].outputs)
        if (!o.empty()) producer.emplace(o, i);
    std::vector<std::pair<std::string, GsSlice>> list;
    gsInitializers(graph, list);
    for (const auto& t : list) initTensors[t.first] = t.second;
  }
  const GsNodeInfo* producerOf(const std::string& t) const {
    const auto it = producer.find(t);
    // Points into nodes, so the result is valid only while the view exists and nodes is not
    // resized. Graph inputs and initializers have no producer and give null.
    return it == producer.end() ? nullptr : &nodes[it->second];
  }
  // True when t is a constant holding exactly one float equal to 1.
  bool isConstantOne(const std::string& t) const {
    GsSlice tensor;
    const auto it = initTensors.find(t);
    // The value may come from an initializer or from a Constant node. A scalar or a one-element
    // tensor passes; two ones do not.
    if (it != initTensors.end()) {
      tensor = it->second;
    } else if (const GsNodeInfo* p = producerOf(t); p && p->opType == "Constant") {
      tensor = hcConstValue(hcPayload(p->whole));
    }
    std::vector<float> v;
    return !tensor.empty() && hcTensorFloats(tensor, v) && v.size() == 1 && v[0] == 1.0f;
  }
};

std::string firstGraphOutput(GsSlice graph) {
  GsReader r(graph);
  GsField f;
  // In ONNX GraphProto field 12 is an output, and its field 1 is the name.
  while (r.next(f))
    if (f.number == 12 && f.wire == 2) return gsFirstStr(f.payload, 1);
  return std::string();
}

// Finds the compose alpha: Add(Mul(.., Sub(1, Clip(..))..), Mul) behind the first graph output.
// Returns the Clip node, or null with a reason.
const GsNodeInfo* findComposeAlpha(const GraphView& g, GsSlice graph, std::string& alpha, std::string& reason) {
  const GsNodeInfo* compose = g.producerOf(firstGraphOutput(graph));
  // Looks through up to three Identity or Cast nodes between the compose and the graph output.
  for (int step = 0; step < 3 && compose && (compose->opType == "Identity" || compose->opType == "Cast"); ++step)
    compose = compose->inputs.empty() ? nullptr : g.producerOf(compose->inputs[0]);
  std::string noProducer;
  if (compose) {
    // Breadth-first from the output towards the inputs, so the matching Add closest to the output
    // is found first.
    std::deque<const GsNodeInfo*> queue{compose};
    std::set<const GsNodeInfo*> reached{compose};
    while (!queue.empty()) {
      const GsNodeInfo* n = queue.front();
      queue.pop_front();
      if (n->opType == "Add" && n->inputs.size() == 2) {
        const GsNodeInfo* m[2] = {g.producerOf(n->inputs[0]), g.producerOf(n->inputs[1])};
        if (m[0] && m[1] && m[0]->opType == "Mul" && m[1]->opType == "Mul") {
          for (const GsNodeInfo* mul : m)
            for (const auto& in : mul->inputs) {
              const GsNodeInfo* sub = g.producerOf(in);
              // Operand order matters: 1 - alpha qualifies, alpha - 1 does not.
              if (!sub || sub->opType != "Sub" || sub->inputs.size() != 2 || !g.isConstantOne(sub->inputs[0]))
                continue;
              const GsNodeInfo* clip = g.producerOf(sub->inputs[1]);
              if (!clip) {
                // The blend was recognised but its alpha is fed from outside the nodes. The first
                // such name is kept for the message while the search goes on.
                if (noProducer.empty()) noProducer = sub->inputs[1];
                continue;
              }
              if (clip->opType != "Clip") continue;
              alpha = sub->inputs[1];
              return clip;
            }
        }
      }
      for (const auto& in : n->inputs) {
        const GsNodeInfo* p = g.producerOf(in);
        // The insert comes last so that it runs only below the cap of 64 nodes. It also fails for
        // a node already reached, which stops shared inputs from being queued twice.
        if (p && reached.size() < 64 && reached.insert(p).second) queue.push_back(p);
      }
    }
  }
  reason = noProducer.empty() ? "the graph does not carry the unified compose tail"
                              : "the compose alpha '" + noProducer + "' has no producer node";
  return nullptr;
}

// Takes the side length from a constant feeding the node ahead of the Clip: an initializer of
// [1,1,512,512] gives 512. If several have square trailing dimensions the last one wins. Without
// one, the P_rgb input decides, and 0 means neither helped.
int composeCanvas(const GraphView& g, GsSlice graph, const GsNodeInfo& clip) {
  int canvas = 0;
  if (!clip.inputs.empty())
    if (const GsNodeInfo* ellipse = g.producerOf(clip.inputs[0]))
      for (const auto& in : ellipse->inputs) {
        const auto it = g.initTensors.find(in);
        if (it == g.initTensors.end()) continue;
        std::vector<int64_t> dims;
        hcTensorDims(it->second, dims);
        if (dims.size() >= 2 && dims[dims.size() - 1] == dims[dims.size() - 2] && dims.back() > 0)
          canvas = int(dims.back());
      }
  if (canvas > 0) return canvas;
  const auto p = ldInputDims(graph, "P_rgb");
  if (p.size() == 4 && p[2] > 0 && p[2] == p[3]) return int(p[2]);
  return 0;
}

// Uses the first of the two inputs that has dimensions. Unlike a canvas of 0, a batch of 0 does
// not stop the rewrite.
int graphBatch(GsSlice graph) {
  for (const char* name : {"pooled64", "kp_driving"}) {
    const auto d = ldInputDims(graph, name);
    if (!d.empty()) return int(d[0]);
  }
  return 0;
}

// Self-checks of the rebuilt model; empty when it is sound.
std::string checkBound(const std::vector<uint8_t>& model, const std::string& alpha) {
  // Parses the finished bytes afresh instead of trusting the tables used to build them, so an
  // error in the writing step shows up here.
  const GsSlice graph = gsGraphOf(model);
  GraphView g(graph);
  bool hasMin = false;
  for (const auto& n : g.nodes) hasMin = hasMin || gsFirstStr(hcPayload(n.whole), 3) == kLipMinNode;
  if (!hasMin) return "self-check: the Min node did not survive the rebuild";
  // Filled while walking the nodes in order, so at node i it holds the outputs of earlier nodes
  // only. If node 7 reads a tensor made by node 9, the lookup fails and the message names 9.
  std::unordered_map<std::string, size_t> firstProducer;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    for (const auto& in : g.nodes[i].inputs) {
      // Graph inputs and initializers exist before any node runs, and an empty name is an omitted
      // optional input.
      if (in.empty() || g.inputs.count(in) || g.inits.count(in) || firstProducer.count(in)) continue;
      const auto later = g.producer.find(in);
      const std::string at = later == g.producer.end() ? std::string("nowhere") : std::to_string(later->second);
      return "self-check: node " + std::to_string(i) + " reads '" + in + "' produced at " + at +
             " — the rewritten graph is not topologically ordered";
    }
    for (const auto& o : g.nodes[i].outputs) firstProducer.emplace(o, i);
  }
  int consumers = 0;
  bool stray = false;
  for (const auto& n : g.nodes)
    for (const auto& in : n.inputs)
      if (in == alpha) {
        ++consumers;
        // After the rewrite the Min node must be the sole reader of the alpha. Any other reader
        // would bypass the mask without an error.
        stray = stray || gsFirstStr(hcPayload(n.whole), 3) != kLipMinNode;
      }
  if (stray)
    return "self-check: rewire did not take: " + std::to_string(consumers) + " consumers of " + alpha +
           ", one still reads the alpha" +
           " — refusing a graph that would serve the ellipse with the input attached and ignored";
  if (!g.inputs.count(kLipDeliveryInput)) return "self-check: the input did not survive the rebuild";
  return std::string();
}

}  // namespace

// Returns 0 with a reason on failure. The model is replaced only at the end, after the self-checks
// pass, so a failed call leaves it as it was.
int rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas, int* batch) {
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) {
    reason = "no graph";
    return 0;
  }
  GraphView g(graph);
  // Also catches a model that has already been bound, which would otherwise get a second Min and a
  // duplicate input.
  if (g.inputs.count(kLipDeliveryInput)) {
    reason = std::string("the graph already carries an input named ") + kLipDeliveryInput;
    return 0;
  }
  std::string alpha;
  const GsNodeInfo* clip = findComposeAlpha(g, graph, alpha, reason);
  if (!clip) return 0;
  const int side = composeCanvas(g, graph, *clip);
  if (side <= 0) {
    reason = "cannot read the compose canvas off the graph";
    return 0;
  }
  const int b = graphBatch(graph);
  // Both pointers are optional. They are written before the self-check, so they can be set even
  // when the result is 0.
  if (canvas) *canvas = side;
  if (batch) *batch = b;

  std::vector<uint8_t> body;
  body.reserve(graph.n + 256);
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  // clip points into g.nodes, so the difference is its position in file order, which nodeIndex
  // follows below.
  const size_t clipIndex = size_t(clip - g.nodes.data());
  while (r.next(f)) {
    if (!(f.number == 1 && f.wire == 2)) {
      gsPutRaw(body, f.whole);
      continue;
    }
    const GsNodeInfo& n = g.nodes[nodeIndex];
    bool readsAlpha = false;
    for (const auto& in : n.inputs) readsAlpha = readsAlpha || in == alpha;
    if (!readsAlpha) {
      gsPutRaw(body, f.whole);
    } else {
      std::vector<uint8_t> node;
      GsReader nr(f.payload);
      GsField nf;
      while (nr.next(nf)) {
        // Field 1 is a node input. Limiting the replacement to it leaves outputs alone, so the
        // Clip goes on producing the original alpha name.
        if (nf.number == 1 && nf.wire == 2 && nf.payload.str() == alpha)
          gsPutStr(node, 1, kLipMinOutput);
        else
          gsPutRaw(node, nf.whole);
      }
      gsPutBytes(body, 1, node.data(), node.size());
    }
    // Emitted directly after the Clip: its alpha input exists by then, and readers of the new
    // output come later in a topologically ordered graph. This call bypasses the renaming above,
    // so Min itself still reads the original alpha.
    if (nodeIndex == clipIndex) hcNode(body, "Min", {alpha, kLipDeliveryInput}, kLipMinOutput, kLipMinNode, {});
    ++nodeIndex;
  }
  // One mask channel at compose size, for example [1,1,512,512]. Field 11 is the graph input list
  // in GraphProto.
  const int64_t dims[4] = {b, 1, side, side};
  gsPutTensorValueInfo(body, 11, kLipDeliveryInput, dims, 4);
  std::vector<uint8_t> out;
  gsReplaceGraph(model, body, {}, out);
  const std::string failed = checkBound(out, alpha);
  if (!failed.empty()) {
    reason = failed;
    return 0;
  }
  model.swap(out);
  return 1;
}

}  // namespace zu
