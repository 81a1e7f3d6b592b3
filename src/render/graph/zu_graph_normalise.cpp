/*
 * Edits a serialised ONNX model in place of loading it into an object tree. Each rewrite walks the
 * graph's protobuf fields, copies those it does not care about byte for byte, and emits
 * replacements at the position of the matched node, which preserves node order. The new graph is
 * assembled in a separate buffer and swapped into the model at the end, so a rewrite that finds no
 * match leaves the model untouched. Matching is deliberately narrow: a node that differs in one
 * attribute or input is left as it is.
 */
#include "render/graph/zu_graph_normalise.h"

#include <map>
#include <set>

#include "render/graph/zu_onnx_wire.h"

namespace zu {

namespace {

// Field numbers are those of ONNX NodeProto: 1 input, 3 name, 4 operator type. Two inputs and no
// attributes are required because a Gemm with default attributes and no third input computes the
// plain matrix product.
bool isStudentBlend(GsSlice node) {
  if (gsFirstStr(node, 3) != "/s2/blend" || gsFirstStr(node, 4) != "MatMul") return false;
  if (!gsIsDefaultDomain(gsNodeDomain(node)) || gsNodeHasAttributes(node)) return false;
  std::vector<std::string> inputs;
  gsAllStr(node, 1, inputs);
  return inputs.size() == 2;
}

// Tensors whose value is known at load: initializers and Constant outputs (TensorProto payloads).
std::map<std::string, GsSlice> knownConstants(GsSlice graph, const std::vector<GsNodeInfo>& nodes) {
  std::map<std::string, GsSlice> out;
  std::vector<std::pair<std::string, GsSlice>> inits;
  gsInitializers(graph, inits);
  for (const auto& i : inits) out[i.first] = i.second;
  for (const auto& n : nodes)
    if (n.opType == "Constant" && !n.outputs.empty()) {
      // A Constant node carries its tensor in an attribute, not among the initializers, so it is
      // added under its output name. Callers can then look up both kinds in the same way.
      const GsSlice v = hcConstValue(hcPayload(n.whole));
      if (!v.empty()) out[n.outputs[0]] = v;
    }
  return out;
}

// Absent counts as a match, which is right only where want is the ONNX default, as 0 is for both
// attributes checked with it.
bool attrAbsentOrInt(GsSlice node, const char* name, int64_t want) {
  const GsSlice a = gsNodeAttr(node, name);
  if (a.empty()) return true;
  int64_t v = 0;
  return gsAttrInt(a, v) && v == want;
}

bool attrString(GsSlice node, const char* name, std::string& v) { return gsAttrString(gsNodeAttr(node, name), v); }

// Accepts only the Resize that a fixed 5x5 kernel per phase can reproduce: cubic, half-pixel,
// scaled exactly by 2. A nonzero exclude_outside would reweight taps at the border, which edge
// padding cannot imitate.
bool isHeadCubicResize(const GsNodeInfo& n, const std::map<std::string, GsSlice>& constants) {
  if (n.opType != "Resize") return false;
  const GsSlice node = hcPayload(n.whole);
  if (!gsIsDefaultDomain(gsNodeDomain(node))) return false;
  std::string s;
  if (!attrString(node, "mode", s) || s != "cubic") return false;
  if (!attrString(node, "coordinate_transformation_mode", s) || s != "half_pixel") return false;
  if (!attrAbsentOrInt(node, "exclude_outside", 0) || !attrAbsentOrInt(node, "antialias", 0)) return false;
  if (!gsNodeAttr(node, "axes").empty()) return false;
  if (!gsNodeAttr(node, "keep_aspect_ratio_policy").empty() &&
      (!attrString(node, "keep_aspect_ratio_policy", s) || s != "stretch"))
    return false;
  // The inputs are image, roi and scales. An empty name is how ONNX marks an omitted roi, and a
  // fourth input would give sizes instead of scales.
  if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) return false;
  const auto it = constants.find(n.inputs[2]);
  if (it == constants.end()) return false;
  std::vector<float> scales;
  if (!hcTensorFloats(it->second, scales)) return false;
  // Exact comparison is fine for these values: batch and channels stay, height and width double.
  return scales == std::vector<float>{1.f, 1.f, 2.f, 2.f};
}

// Channels of the resized tensor, read off a Conv producer's 4-D weight initializer; 0 when unknown.
int64_t resizedChannels(const std::vector<GsNodeInfo>& nodes, const std::string& tensor,
                        const std::map<std::string, GsSlice>& constants) {
  for (const auto& n : nodes) {
    bool produces = false;
    for (const auto& o : n.outputs) produces = produces || o == tensor;
    if (!produces) continue;
    if (n.opType != "Conv" || n.inputs.size() < 2) return 0;
    const auto w = constants.find(n.inputs[1]);
    if (w == constants.end()) return 0;
    std::vector<int64_t> dims;
    hcTensorDims(w->second, dims);
    // Conv weights are [output channels, input channels per group, kh, kw], so the first dimension
    // is the channel count of the tensor being resized.
    return dims.size() == 4 ? dims[0] : 0;
  }
  return 0;
}

}  // namespace

int normaliseStudentBlend(std::vector<uint8_t>& model) {
  const GsSlice graph = gsGraphOf(model);
  int count = 0;
  {
    // A counting pass first, so that a model without a match returns before anything is allocated
    // or rebuilt.
    GsReader r(graph);
    GsField f;
    while (r.next(f)) count += f.number == 1 && f.wire == 2 && isStudentBlend(f.payload);
  }
  if (count == 0) return 0;
  std::vector<uint8_t> body;
  body.reserve(graph.n + 64);
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (!(f.number == 1 && f.wire == 2 && isStudentBlend(f.payload))) {
      gsPutRaw(body, f.whole);
      continue;
    }
    std::vector<uint8_t> node;
    GsReader nr(f.payload);
    GsField nf;
    while (nr.next(nf)) {
      // Only the operator type changes; name, inputs and outputs are copied. The domain field is
      // dropped, which in ONNX means the default domain.
      if (nf.number == 4)
        gsPutStr(node, 4, "Gemm");
      else if (nf.number != 7)
        gsPutRaw(node, nf.whole);
    }
    gsPutBytes(body, 1, node.data(), node.size());
  }
  std::vector<uint8_t> out;
  gsReplaceGraph(model, body, {}, out);
  model.swap(out);
  return count;
}

// Places the four cubic weights in a window centred on input pixel i. Even output 2i samples at i
// - 0.25 and needs pixels i-2 to i+1; odd output 2i+1 samples at i + 0.25 and needs i-1 to i+2.
// Five taps therefore cover both.
std::array<double, 5> hcTaps(double t, double a) {
  const double d[4] = {t + 1.0, t, 1.0 - t, 2.0 - t};
  double w[4], sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = d[i];
    // The two pieces of the cubic kernel, for distances up to 1 and from 1 to 2. With t = 0.75 and
    // a = -0.75 the weights are about -0.035, 0.262, 0.879 and -0.105, which sum to 1.
    w[i] = x <= 1.0 ? ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0 : ((x - 5.0) * x + 8.0) * x * a - 4.0 * a;
    sum += w[i];
  }
  std::array<double, 5> taps{0, 0, 0, 0, 0};
  // t = 0.75 fills slots 0 to 3 and t = 0.25 slots 1 to 4; the unused end stays 0.
  const int offset = t > 0.5 ? 0 : 1;
  for (int i = 0; i < 4; ++i) taps[size_t(offset + i)] = w[i] / sum;
  return taps;
}

int rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) return 0;
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> inputs, inits;
  gsReadGraph(graph, nodes, inputs, inits);
  const auto constants = knownConstants(graph, nodes);
  long index = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!isHeadCubicResize(nodes[i], constants)) continue;
    if (index >= 0) return 0;  // more than one: not the head's
    index = long(i);
  }
  if (index < 0) return 0;
  const GsNodeInfo& rz = nodes[size_t(index)];
  const GsSlice rzNode = hcPayload(rz.whole);
  float a = -0.75f;
  gsAttrFloat(gsNodeAttr(rzNode, "cubic_coeff_a"), a);
  const int64_t C = resizedChannels(nodes, rz.inputs[0], constants);
  // Zero means the channel count is unknown. The upper limit bounds the weights, which take 100
  // floats per channel.
  if (C < 1 || C > 1048576) return 0;

  const auto even = hcTaps(0.75, double(a));
  const auto odd = hcTaps(0.25, double(a));
  const std::array<double, 5>* phase[2] = {&even, &odd};
  std::vector<float> weights(size_t(C) * 4 * 25);
  for (int64_t c = 0; c < C; ++c)
    for (int py = 0; py < 2; ++py)
      for (int px = 0; px < 2; ++px) {
        // The filter order has to match DepthToSpace in CRD mode, which sends channel c * 4 + 2 *
        // py + px to row offset py and column offset px. For c = 5, the lower left output pixel
        // uses filter 22.
        float* w = weights.data() + (size_t(c) * 4 + size_t(2 * py + px)) * 25;
        for (int r = 0; r < 5; ++r)
          for (int k = 0; k < 5; ++k) w[r * 5 + k] = float((*phase[py])[size_t(r)] * (*phase[px])[size_t(k)]);
      }

  std::string base = gsFirstStr(rzNode, 3);
  if (base.empty()) base = "/Resize";
  const std::string prefix = "rz" + std::to_string(index);
  std::vector<uint8_t> body;
  body.reserve(graph.n + weights.size() * 4 + 512);
  GsReader r(graph);
  GsField f;
  long nodeIndex = 0;
  while (r.next(f)) {
    // Short-circuiting means nodeIndex advances on node fields alone, which keeps it in step with
    // the index found in nodes.
    if (!(f.number == 1 && f.wire == 2) || nodeIndex++ != index) {
      gsPutRaw(body, f.whole);
      continue;
    }
    std::vector<uint8_t> padAttrs, convAttrs, d2sAttrs;
    // Edge padding stands in for Resize clamping its reads at the border. Two pixels on each side
    // and a 5x5 kernel without Conv padding give H + 4 - 5 + 1 = H rows.
    hcAttrS(padAttrs, "edge");
    hcNode(body, "Pad", {rz.inputs[0], prefix + "_pads"}, prefix + "_padout", base + "/pad", padAttrs);
    const int64_t ones[2] = {1, 1}, five[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};
    hcAttrIs(convAttrs, "dilations", ones, 2);
    hcAttrI(convAttrs, "group", C);
    hcAttrIs(convAttrs, "kernel_shape", five, 2);
    hcAttrIs(convAttrs, "pads", zeros, 4);
    hcAttrIs(convAttrs, "strides", ones, 2);
    hcNode(body, "Conv", {prefix + "_padout", prefix + "_dw_w"}, prefix + "_convout", base + "/dwconv", convAttrs);
    hcAttrI(d2sAttrs, "blocksize", 2);
    hcAttrS(d2sAttrs, "CRD");
    // Writes to the old Resize output name, so downstream nodes need no change.
    hcNode(body, "DepthToSpace", {prefix + "_convout"}, rz.outputs[0], base + "/d2s", d2sAttrs);
  }
  // ONNX Pad lists the starts of all axes, then the ends: here 2 before and 2 after on height and
  // width.
  const int64_t pads[8] = {0, 0, 2, 2, 0, 0, 2, 2};
  hcInit(body, prefix + "_pads", 7, {8}, pads, sizeof pads);
  hcInit(body, prefix + "_dw_w", 1, {4 * C, 1, 5, 5}, weights.data(), weights.size() * sizeof(float));
  std::vector<uint8_t> out;
  gsReplaceGraph(model, body, {}, out);
  model.swap(out);
  return 1;
}

}  // namespace zu
