// Protobuf wire-format reading and writing for serialized ONNX models, without a protobuf
// library. Models are byte vectors; edits copy every untouched field as a byte range and
// re-encode only the messages they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zu {

// A view of bytes inside a model buffer; never owns.
struct GsSlice {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool empty() const { return n == 0; }
  std::string str() const { return n ? std::string(reinterpret_cast<const char*>(p), n) : std::string(); }
};

GsSlice gsSliceOf(const std::vector<uint8_t>& bytes);

struct GsField {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;  // varint value (wire type 0)
  GsSlice payload;     // length-delimited bytes (wire type 2)
  GsSlice whole;       // from the tag's first byte to the field's end
};

// Walks the fields of one message. Malformed bytes throw std::runtime_error with
// "onnx: bad varint", "onnx: truncated" or "onnx: bad wire type".
struct GsReader {
  const uint8_t* pos;
  const uint8_t* end;
  explicit GsReader(GsSlice s) : pos(s.p), end(s.p + s.n) {}
  bool next(GsField& f);
};

struct GsNodeInfo {
  GsSlice whole;  // the NodeProto field inside the graph (tag included)
  std::string opType;
  std::vector<std::string> inputs;   // in order, empty names kept
  std::vector<std::string> outputs;
};

// Instruction for gsRebuild.
struct GsGraphEdit {
  bool dropPrgbInput = false;
  bool keepOnlyPrgbInput = false;
  bool dropOutputs = false;
  const std::vector<uint8_t>* nodeDropMask = nullptr;
  const std::string* newValueName = nullptr;
  const int64_t* newValueDims = nullptr;
  size_t newValueRank = 0;
  int32_t newValueField = 0;  // 11 graph input, 12 graph output, 0 nothing
  // When set, initializers whose names are not in the set are dropped.
  const std::set<std::string>* keepInitializers = nullptr;
};

// ---- reading ----
GsSlice gsGraphOf(const std::vector<uint8_t>& model);
GsSlice hcPayload(GsSlice whole);
std::string gsFirstStr(GsSlice msg, uint32_t number);
void gsAllStr(GsSlice msg, uint32_t number, std::vector<std::string>& out);
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out);
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out);
GsSlice hcConstValue(GsSlice node);
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::set<std::string>& inputs,
                 std::set<std::string>& initializers);
std::vector<int64_t> ldInputDims(GsSlice graph, const std::string& name);

// Node helpers (node = NodeProto payload).
std::string gsNodeDomain(GsSlice node);
bool gsIsDefaultDomain(const std::string& domain);  // "", or "ai.onnx"
GsSlice gsNodeAttr(GsSlice node, const std::string& name);  // AttributeProto payload, empty when absent
bool gsNodeHasAttributes(GsSlice node);
bool gsAttrInt(GsSlice attr, int64_t& v);
bool gsAttrFloat(GsSlice attr, float& v);
bool gsAttrString(GsSlice attr, std::string& v);
// Initializer tensors of a graph by name (TensorProto payloads).
void gsInitializers(GsSlice graph, std::vector<std::pair<std::string, GsSlice>>& out);
// True when the model imports an operator set of this domain.
bool gsHasOpsetImport(const std::vector<uint8_t>& model, const std::string& domain);

// ---- writing ----
void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v);
void gsPutBytes(std::vector<uint8_t>& buf, uint32_t number, const void* data, size_t len);
void gsPutStr(std::vector<uint8_t>& buf, uint32_t number, const std::string& s);
void gsPutVarintField(std::vector<uint8_t>& buf, uint32_t number, uint64_t v);
void gsPutRaw(std::vector<uint8_t>& buf, GsSlice s);
void hcAttrIs(std::vector<uint8_t>& node, const std::string& name, const int64_t* values, size_t n);
void hcAttrI(std::vector<uint8_t>& node, const std::string& name, int64_t v);
void hcAttrS(std::vector<uint8_t>& node, const std::string& value);  // attribute "mode"
void hcNode(std::vector<uint8_t>& graphBody, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes);
void hcInit(std::vector<uint8_t>& graphBody, const std::string& name, int32_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t len);
void gsPutTensorValueInfo(std::vector<uint8_t>& graphBody, uint32_t number, const std::string& name,
                          const int64_t* dims, size_t rank);
// Appends ModelProto field 8 {1 domain, 2 version}.
void gsPutOpsetImport(std::vector<uint8_t>& model, const std::string& domain, int64_t version);

// Copies every ModelProto field verbatim except the graph, which is written from graphBody in
// its place; appends `tail` (already encoded ModelProto fields) at the end.
void gsReplaceGraph(const std::vector<uint8_t>& model, const std::vector<uint8_t>& graphBody,
                    const std::vector<uint8_t>& tail, std::vector<uint8_t>& out);
// Replaces model's graph with graphBody in place and imports `domain` at version 1 unless the
// model already imports it: the last step of a rewrite that adds custom-domain nodes.
void gsReplaceGraphImporting(std::vector<uint8_t>& model, const std::vector<uint8_t>& graphBody,
                             const std::string& domain);

void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace zu
