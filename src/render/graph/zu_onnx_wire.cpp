/*
 * Reads and writes serialized ONNX models directly at the protobuf wire level. GsReader splits a
 * message into fields, and nested messages are reached by opening another reader on a field's
 * payload, so lookups are linear scans that return slices into the model's buffer. Those slices
 * stay valid while that buffer is neither changed nor freed. The writers append encoded fields to
 * byte vectors, building inner messages first because a length prefix precedes its content.
 * gsRebuild joins both halves: it copies the graph fields it keeps byte for byte, appends a new
 * value declaration, and hands the body to gsReplaceGraph.
 */
#include "render/graph/zu_onnx_wire.h"

#include <cstring>
#include <stdexcept>

namespace zu {

namespace {

// Reads one base-128 varint; at most ten bytes, never past `end`.
uint64_t readVarint(const uint8_t*& p, const uint8_t* end) {
  // Seven bits arrive per byte, lowest group first, and a byte below 0x80 ends the number. Bytes
  // AC 02 give 0x2C | (2 << 7) = 300.
  uint64_t v = 0;
  unsigned shift = 0;
  for (;;) {
    if (p >= end || shift >= 70) throw std::runtime_error("onnx: bad varint");
    const uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) return v;
    shift += 7;
  }
}

// GsReader skips fixed-width values without decoding them, so the value is taken from the last
// four bytes of the whole field. Valid only for a field of wire type 5; callers check that first.
uint32_t readFixed32End(const GsField& f) {
  uint32_t v;
  std::memcpy(&v, f.whole.p + f.whole.n - 4, 4);
  return v;
}

float asFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

GsSlice gsSliceOf(const std::vector<uint8_t>& bytes) { return GsSlice{bytes.data(), bytes.size()}; }

bool GsReader::next(GsField& f) {
  if (pos >= end) return false;
  // Kept so that `whole` can include the tag, which lets a field be copied to another message
  // unchanged.
  const uint8_t* start = pos;
  const uint64_t tag = readVarint(pos, end);
  // The low three bits hold the wire type and the rest the field number: tag 0x3A (58) is field 7,
  // wire type 2.
  f.number = uint32_t(tag >> 3);
  f.wire = uint32_t(tag & 7);
  // Callers reuse one GsField across calls, so the value and payload of the previous field must be
  // cleared here.
  f.value = 0;
  f.payload = GsSlice{};
  switch (f.wire) {
    case 0:
      f.value = readVarint(pos, end);
      break;
    case 1:
      if (size_t(end - pos) < 8) throw std::runtime_error("onnx: truncated");
      pos += 8;
      break;
    case 2: {
      const uint64_t len = readVarint(pos, end);
      // The length is compared as 64 bits against the bytes left before `pos` moves, so a huge
      // length cannot wrap the pointer past `end`.
      if (len > uint64_t(end - pos)) throw std::runtime_error("onnx: truncated");
      f.payload = GsSlice{pos, size_t(len)};
      pos += len;
      break;
    }
    case 5:
      if (size_t(end - pos) < 4) throw std::runtime_error("onnx: truncated");
      pos += 4;
      break;
    // Wire types 3 and 4, the old protobuf groups, end up here too.
    default:
      throw std::runtime_error("onnx: bad wire type");
  }
  f.whole = GsSlice{start, size_t(pos - start)};
  return true;
}

// Takes the first graph field. An empty result means either no graph or a graph of zero bytes.
GsSlice gsGraphOf(const std::vector<uint8_t>& model) {
  GsReader r(gsSliceOf(model));
  GsField f;
  while (r.next(f))
    if (f.number == 7 && f.wire == 2) return f.payload;
  return GsSlice{};
}

// Strips the tag and length from a complete field, such as GsNodeInfo::whole, giving the payload
// that the node helpers expect. Only the first field in the slice is read.
GsSlice hcPayload(GsSlice whole) {
  GsReader r(whole);
  GsField f;
  if (r.next(f) && f.wire == 2) return f.payload;
  return GsSlice{};
}

// An absent field and a present but empty string both give "". Scanning stops at the first match,
// so malformed bytes after it go unnoticed.
std::string gsFirstStr(GsSlice msg, uint32_t number) {
  GsReader r(msg);
  GsField f;
  while (r.next(f))
    if (f.number == number && f.wire == 2) return f.payload.str();
  return std::string();
}

void gsAllStr(GsSlice msg, uint32_t number, std::vector<std::string>& out) {
  GsReader r(msg);
  GsField f;
  while (r.next(f))
    if (f.number == number && f.wire == 2) out.push_back(f.payload.str());
}

// Protobuf allows repeated integers either as one varint field per element or packed into a single
// payload. Both forms are accepted and appended in the order met.
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out) {
  out.clear();
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.number != 1) continue;
    if (f.wire == 0) {
      out.push_back(int64_t(f.value));
    } else if (f.wire == 2) {
      const uint8_t* p = f.payload.p;
      const uint8_t* e = p + f.payload.n;
      while (p < e) out.push_back(int64_t(readVarint(p, e)));
    }
  }
}

// Collects values first and judges the tensor type after the scan, because fields may come in any
// order. Returns true only for a float tensor with at least one value; on false `out` is empty.
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out) {
  out.clear();
  bool isFloat = false;
  GsSlice raw;
  bool hasRaw = false;
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.number == 2 && f.wire == 0) isFloat = (f.value == 1);
    if (f.number == 4 && f.wire == 5) out.push_back(asFloat(readFixed32End(f)));
    if (f.number == 4 && f.wire == 2) {
      // A trailing group of fewer than four bytes is ignored: a payload of 10 bytes yields two
      // floats.
      for (size_t i = 0; i + 4 <= f.payload.n; i += 4) {
        uint32_t bits;
        std::memcpy(&bits, f.payload.p + i, 4);
        out.push_back(asFloat(bits));
      }
    }
    if (f.number == 9 && f.wire == 2) {
      raw = f.payload;
      hasRaw = true;
    }
  }
  if (!isFloat) {
    out.clear();
    return false;
  }
  // Raw data takes precedence over values collected from field 4, so those are discarded rather
  // than mixed in.
  if (hasRaw) {
    out.clear();
    if (raw.n < 4) return false;
    for (size_t i = 0; i + 4 <= raw.n; i += 4) {
      uint32_t bits;
      std::memcpy(&bits, raw.p + i, 4);
      out.push_back(asFloat(bits));
    }
  }
  return !out.empty();
}

// Takes a node payload, not the whole field. The result is empty when the node has no "value"
// attribute or that attribute holds no tensor.
GsSlice hcConstValue(GsSlice node) {
  GsSlice attr = gsNodeAttr(node, "value");
  if (attr.empty()) return GsSlice{};
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 5 && f.wire == 2) return f.payload;
  return GsSlice{};
}

// The `whole` slices in `nodes` point into the graph's buffer, while names and operator types are
// copies. Node order here matches the counting in gsRebuild, which is what makes an index into
// `nodes` usable in a drop mask.
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::set<std::string>& inputs,
                 std::set<std::string>& initializers) {
  nodes.clear();
  inputs.clear();
  initializers.clear();
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    if (f.number == 1) {
      GsNodeInfo n;
      n.whole = f.whole;
      n.opType = gsFirstStr(f.payload, 4);
      gsAllStr(f.payload, 1, n.inputs);
      gsAllStr(f.payload, 2, n.outputs);
      nodes.push_back(std::move(n));
    } else if (f.number == 11) {
      inputs.insert(gsFirstStr(f.payload, 1));
    } else if (f.number == 5) {
      initializers.insert(gsFirstStr(f.payload, 8));
    }
  }
}

// A dimension without a fixed number is reported as 0, so a shape of 1, 3, "h", "w" gives {1, 3,
// 0, 0}. An unknown input and an input without a shape both give an empty vector.
std::vector<int64_t> ldInputDims(GsSlice graph, const std::string& name) {
  std::vector<int64_t> dims;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.number != 11 || f.wire != 2 || gsFirstStr(f.payload, 1) != name) continue;
    // ValueInfoProto.type -> TypeProto.tensor_type -> Tensor.shape -> dims
    GsSlice type, tensor, shape;
    // If one level is missing, its slice stays empty and the readers below it find nothing, so the
    // descent needs no separate checks.
    GsReader a(f.payload);
    GsField g;
    while (a.next(g))
      if (g.number == 2 && g.wire == 2) { type = g.payload; break; }
    GsReader b(type);
    while (b.next(g))
      if (g.number == 1 && g.wire == 2) { tensor = g.payload; break; }
    GsReader c(tensor);
    while (c.next(g))
      if (g.number == 2 && g.wire == 2) { shape = g.payload; break; }
    GsReader d(shape);
    while (d.next(g)) {
      if (g.number != 1 || g.wire != 2) continue;
      GsReader e(g.payload);
      GsField h;
      int64_t v = 0;
      while (e.next(h))
        if (h.number == 1 && h.wire == 0) v = int64_t(h.value);
      dims.push_back(v);
    }
    return dims;
  }
  return dims;
}

std::string gsNodeDomain(GsSlice node) { return gsFirstStr(node, 7); }

bool gsIsDefaultDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// The first attribute with a matching name wins.
GsSlice gsNodeAttr(GsSlice node, const std::string& name) {
  GsReader r(node);
  GsField f;
  while (r.next(f))
    if (f.number == 5 && f.wire == 2 && gsFirstStr(f.payload, 1) == name) return f.payload;
  return GsSlice{};
}

bool gsNodeHasAttributes(GsSlice node) {
  GsReader r(node);
  GsField f;
  while (r.next(f))
    if (f.number == 5) return true;
  return false;
}

// `v` is written only on success, so a caller can preload it with a default. gsAttrFloat and
// gsAttrString behave the same way.
bool gsAttrInt(GsSlice attr, int64_t& v) {
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 3 && f.wire == 0) {
      v = int64_t(f.value);
      return true;
    }
  return false;
}

bool gsAttrFloat(GsSlice attr, float& v) {
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 2 && f.wire == 5) {
      v = asFloat(readFixed32End(f));
      return true;
    }
  return false;
}

bool gsAttrString(GsSlice attr, std::string& v) {
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 4 && f.wire == 2) {
      v = f.payload.str();
      return true;
    }
  return false;
}

void gsInitializers(GsSlice graph, std::vector<std::pair<std::string, GsSlice>>& out) {
  out.clear();
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 5 && f.wire == 2) out.emplace_back(gsFirstStr(f.payload, 8), f.payload);
}

// The comparison is on the exact text. An import that omits its domain field reads as "" and so
// matches an empty `domain`.
bool gsHasOpsetImport(const std::vector<uint8_t>& model, const std::string& domain) {
  GsReader r(gsSliceOf(model));
  GsField f;
  while (r.next(f))
    if (f.number == 8 && f.wire == 2 && gsFirstStr(f.payload, 1) == domain) return true;
  return false;
}

// ---- writing ----

void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, and the set top bit says more bytes follow. For 300 this
    // writes AC, then 02 after the shift.
    buf.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  buf.push_back(uint8_t(v));
}

// Field 5 gets the tag byte (5 << 3) | 2 = 0x2A, followed by the length and the bytes. `data` must
// not point into `buf`, since appending may move its storage.
void gsPutBytes(std::vector<uint8_t>& buf, uint32_t number, const void* data, size_t len) {
  gsPutVarint(buf, (uint64_t(number) << 3) | 2);
  gsPutVarint(buf, len);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf.insert(buf.end(), p, p + len);
}

void gsPutStr(std::vector<uint8_t>& buf, uint32_t number, const std::string& s) {
  gsPutBytes(buf, number, s.data(), s.size());
}

void gsPutVarintField(std::vector<uint8_t>& buf, uint32_t number, uint64_t v) {
  gsPutVarint(buf, uint64_t(number) << 3);
  gsPutVarint(buf, v);
}

void gsPutRaw(std::vector<uint8_t>& buf, GsSlice s) { buf.insert(buf.end(), s.p, s.p + s.n); }

// Appends one complete attribute field to `node`; the vector is later passed to hcNode as
// `attributes`. The integers are written unpacked, one field 8 per value, and field 20 holds the
// attribute type, 7 for an integer list.
void hcAttrIs(std::vector<uint8_t>& node, const std::string& name, const int64_t* values, size_t n) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, name);
  for (size_t i = 0; i < n; ++i) gsPutVarintField(a, 8, uint64_t(values[i]));
  gsPutVarintField(a, 20, 7);
  gsPutBytes(node, 5, a.data(), a.size());
}

void hcAttrI(std::vector<uint8_t>& node, const std::string& name, int64_t v) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, name);
  gsPutVarintField(a, 3, uint64_t(v));
  gsPutVarintField(a, 20, 2);
  gsPutBytes(node, 5, a.data(), a.size());
}

void hcAttrS(std::vector<uint8_t>& node, const std::string& value) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, "mode");
  gsPutStr(a, 4, value);
  gsPutVarintField(a, 20, 3);
  gsPutBytes(node, 5, a.data(), a.size());
}

void hcNode(std::vector<uint8_t>& graphBody, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> n;
  for (const auto& in : inputs) gsPutStr(n, 1, in);
  gsPutStr(n, 2, output);
  gsPutStr(n, 3, name);
  gsPutStr(n, 4, opType);
  // The attributes are already encoded as fields of the node message, so they are spliced in
  // without another tag or length.
  n.insert(n.end(), attributes.begin(), attributes.end());
  gsPutBytes(graphBody, 1, n.data(), n.size());
}

// The bytes go into the raw data field as given. Nothing checks `len` against `dims` and
// `dataType`, so the caller must make them agree.
void hcInit(std::vector<uint8_t>& graphBody, const std::string& name, int32_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t len) {
  std::vector<uint8_t> t;
  t.reserve(len + 64);
  for (int64_t d : dims) gsPutVarintField(t, 1, uint64_t(d));
  gsPutVarintField(t, 2, uint64_t(int64_t(dataType)));
  gsPutStr(t, 8, name);
  gsPutBytes(t, 9, data, len);
  gsPutBytes(graphBody, 5, t.data(), t.size());
}

// Declares a float tensor (element type 1) as field `number` of the graph. Dimensions of zero or
// less become symbolic: {1, 3, 0, 0} is written as 1, 3, "zu_hoist_d2", "zu_hoist_d3".
void gsPutTensorValueInfo(std::vector<uint8_t>& graphBody, uint32_t number, const std::string& name,
                          const int64_t* dims, size_t rank) {
  std::vector<uint8_t> shape;
  for (size_t i = 0; i < rank; ++i) {
    std::vector<uint8_t> dim;
    if (dims[i] > 0)
      gsPutVarintField(dim, 1, uint64_t(dims[i]));
    else
      gsPutStr(dim, 2, "zu_hoist_d" + std::to_string(i));
    gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor;
  gsPutVarintField(tensor, 1, 1);
  gsPutBytes(tensor, 2, shape.data(), shape.size());
  std::vector<uint8_t> type;
  gsPutBytes(type, 1, tensor.data(), tensor.size());
  std::vector<uint8_t> vi;
  gsPutStr(vi, 1, name);
  gsPutBytes(vi, 2, type.data(), type.size());
  gsPutBytes(graphBody, number, vi.data(), vi.size());
}

void gsPutOpsetImport(std::vector<uint8_t>& model, const std::string& domain, int64_t version) {
  std::vector<uint8_t> op;
  gsPutStr(op, 1, domain);
  gsPutVarintField(op, 2, uint64_t(version));
  gsPutBytes(model, 8, op.data(), op.size());
}

// `out` must be a different vector from the inputs, because it is cleared before they are read.
void gsReplaceGraph(const std::vector<uint8_t>& model, const std::vector<uint8_t>& graphBody,
                    const std::vector<uint8_t>& tail, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.size() + graphBody.size() / 8 + tail.size() + 256);
  GsReader r(gsSliceOf(model));
  GsField f;
  bool graphWritten = false;
  while (r.next(f)) {
    if (f.number == 7 && f.wire == 2 && !graphWritten) {
      gsPutBytes(out, 7, graphBody.data(), graphBody.size());
      graphWritten = true;
    } else {
      gsPutRaw(out, f.whole);
    }
  }
  // A model without a graph field still receives the new graph, placed before the tail.
  if (!graphWritten) gsPutBytes(out, 7, graphBody.data(), graphBody.size());
  out.insert(out.end(), tail.begin(), tail.end());
}

// The result is built aside and swapped in, so slices taken from the old model dangle afterwards.
// Finish building `graphBody` from them before calling.
void gsReplaceGraphImporting(std::vector<uint8_t>& model, const std::vector<uint8_t>& graphBody,
                             const std::string& domain) {
  std::vector<uint8_t> tail;
  if (!gsHasOpsetImport(model, domain)) gsPutOpsetImport(tail, domain, 1);
  std::vector<uint8_t> out;
  gsReplaceGraph(model, graphBody, tail, out);
  model.swap(out);
}

void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  const GsSlice graph = gsGraphOf(model);
  std::vector<uint8_t> body;
  body.reserve(graph.n + 256);
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  while (r.next(f)) {
    bool keep = true;
    if (f.number == 1 && f.wire == 2) {
      // The index advances for dropped nodes as well, keeping it aligned with the mask. Nodes
      // beyond the end of a shorter mask are kept.
      const size_t i = nodeIndex++;
      if (edit.nodeDropMask && i < edit.nodeDropMask->size() && (*edit.nodeDropMask)[i]) keep = false;
    } else if (f.number == 11 && f.wire == 2) {
      const std::string name = gsFirstStr(f.payload, 1);
      // With both input flags set, no graph input survives.
      if (edit.keepOnlyPrgbInput)
        keep = (name == "P_rgb") && !edit.dropPrgbInput;
      else if (edit.dropPrgbInput)
        keep = name != "P_rgb";
    } else if (f.number == 12 && f.wire == 2) {
      keep = !edit.dropOutputs;
    } else if (f.number == 13 && f.wire == 2) {
      // The value is about to be declared as a graph input or output, so its old intermediate
      // declaration is removed to avoid describing it twice.
      if (edit.newValueName && gsFirstStr(f.payload, 1) == *edit.newValueName) keep = false;
    } else if (f.number == 5 && f.wire == 2 && edit.keepInitializers) {
      keep = edit.keepInitializers->count(gsFirstStr(f.payload, 8)) != 0;
    }
    if (keep) gsPutRaw(body, f.whole);
  }
  // Appended after the copied fields. With newValueField at 0 nothing is declared, though a
  // matching intermediate declaration has still been removed above.
  if (edit.newValueName && edit.newValueField != 0)
    gsPutTensorValueInfo(body, uint32_t(edit.newValueField), *edit.newValueName, edit.newValueDims,
                         edit.newValueRank);
  gsReplaceGraph(model, body, {}, out);
}

}  // namespace zu
