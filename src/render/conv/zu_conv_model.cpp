// Weights of the m4b director out of its ONNX file, and the resolution of its SSA-named tensors.
#include "render/conv/zu_conv_model.h"

#include <cstring>
#include <stdexcept>

#include "base/zu_fs.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu::conv {
namespace {

// The one element type readTensor accepts. Its type variable also starts at this value, so an
// initializer that carries no type field is read as float.
constexpr int32_t kOnnxFloat = 1;

// Element count of dims; -1 when a dimension is negative or the product overflows.
int64_t elementCount(const std::vector<int64_t>& dims) {
  // Starting at 1 gives a scalar, which has no dims, one element.
  int64_t n = 1;
  for (int64_t d : dims) {
    // Dividing before multiplying keeps the product from overflowing: n never passes 2^40. With n
    // = 2^39 and d = 4 the limit is 2^38, so the result is -1. A zero dimension skips the division
    // and makes the count 0, though a negative one after it still gives -1.
    if (d < 0 || (d > 0 && n > (int64_t(1) << 40) / d)) return -1;
    n *= d;
  }
  return n;
}

// Gathers the fields in whatever order they come and checks them only after the loop, since the
// name, type or dims may follow the data.
void readTensor(GsSlice payload, OnnxWeights& out) {
  std::string name;
  Tensor t;
  int64_t dataType = kOnnxFloat;
  GsSlice raw;
  bool hasRaw = false;
  std::vector<float> floats;
  GsReader r(payload);
  GsField f;
  while (r.next(f)) {
    if (f.number == 8 && f.wire == 2) {
      name = f.payload.str();
    } else if (f.number == 2 && f.wire == 0) {
      dataType = int64_t(f.value);
    } else if (f.number == 9 && f.wire == 2) {
      // Only the slice is kept here; its bytes are copied once their number has been checked
      // against the dims.
      raw = f.payload;
      hasRaw = true;
    } else if (f.number == 4 && f.wire == 2) {  // packed float_data
      const size_t k = f.payload.n / 4;
      // Appends, because the values may be spread over several packed runs and single elements.
      const size_t at = floats.size();
      floats.resize(at + k);
      std::memcpy(floats.data() + at, f.payload.p, k * 4);
    } else if (f.number == 4 && f.wire == 5) {  // one unpacked float_data element
      float v;
      // The value is the last four bytes of the whole field, so counting from the end works
      // whatever the length of the tag before it.
      std::memcpy(&v, f.whole.p + f.whole.n - 4, 4);
      floats.push_back(v);
    }
  }
  hcTensorDims(payload, t.dims);
  if (dataType != kOnnxFloat) throw std::runtime_error("onnx: non-fp32 initializer " + name);
  const int64_t count = elementCount(t.dims);
  // Raw bytes win when both forms are present. Dims {96} need exactly 384 of them. A tensor of
  // zero elements passes only with a raw field, as empty float data falls through to the last
  // throw.
  if (hasRaw) {
    if (count < 0 || raw.n != size_t(count) * 4) throw std::runtime_error("onnx: raw size mismatch " + name);
    t.data.resize(size_t(count));
    if (count) std::memcpy(t.data.data(), raw.p, raw.n);
  } else if (!floats.empty()) {
    if (count < 0 || floats.size() != size_t(count)) throw std::runtime_error("onnx: raw size mismatch " + name);
    t.data = std::move(floats);
  } else {
    throw std::runtime_error("onnx: no data for " + name);
  }
  // A later initializer of the same name replaces the earlier one.
  out.initializers[name] = std::move(t);
}

bool hasInput(GsSlice graph, const std::string& name) {
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 11 && f.wire == 2 && gsFirstStr(f.payload, 1) == name) return true;
  return false;
}

// The unique initializer with these dims, preferring the nominal name when it has them.
// Returns "" when absent or ambiguous.
std::string uniqueOfShape(const OnnxWeights& w, const std::vector<int64_t>& dims, const std::string& nominal) {
  auto it = w.initializers.find(nominal);
  std::string found;
  int matches = 0;
  for (const auto& [name, t] : w.initializers)
    if (t.dims == dims) {
      found = name;
      ++matches;
    }
  if (it != w.initializers.end() && it->second.dims == dims && matches == 1) return nominal;
  // Two tensors of these dims give an empty result even when one of them bears the nominal name.
  return matches == 1 ? found : std::string();
}

}  // namespace

OnnxWeights parseOnnx(const std::vector<uint8_t>& bytes) {
  OnnxWeights out;
  // Walk every field of the model, so a file cut anywhere is refused, not only inside the graph.
  GsSlice graph;
  GsReader model(gsSliceOf(bytes));
  GsField m;
  while (model.next(m))
    if (m.number == 7 && m.wire == 2 && graph.empty()) graph = m.payload;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 5 && f.wire == 2) readTensor(f.payload, out);
  // Checked before the dims are read, so an absent input gets its own message.
  if (!hasInput(graph, "pooled64")) throw std::runtime_error("zu_conv: pooled64 input not found");
  out.pooledDims = ldInputDims(graph, "pooled64");
  return out;
}

OnnxWeights loadOnnx(const std::string& path) {
  std::vector<uint8_t> bytes;
  switch (fs::readWholeFileInto(path, bytes)) {
    case fs::ReadOutcome::kCannotOpen:
      throw std::runtime_error("zu_conv: cannot open " + path);
    case fs::ReadOutcome::kShortRead:
      throw std::runtime_error("zu_conv: short read " + path);
    case fs::ReadOutcome::kRead:
      break;
  }
  // The tensors hold copies of their values, so the file's bytes can go when this returns.
  return parseOnnx(bytes);
}

const std::vector<std::string>& m4bNamedInitializers() {
  // Built on the first call and kept, so the returned reference stays valid. The order decides
  // which absent name m4bResolve reports first.
  static const std::vector<std::string> names = {
      "s.e0.conv.weight", "s.e0.conv.bias", "s.e1.conv.weight", "s.e1.conv.bias", "s.e2.conv.weight",
      "s.e2.conv.bias", "s.d1.conv.weight", "s.d1.conv.bias", "s.d0.conv.weight", "s.d0.conv.bias",
      "s.ref.conv.weight", "s.ref.conv.bias", "s.corr.0.conv.weight", "s.corr.0.conv.bias", "s.corr.1.conv.weight",
      "s.corr.1.conv.bias", "s.corr.2.weight", "s.corr.2.bias", "s.tile.0.conv.weight", "s.tile.0.conv.bias",
      "s.tile.1.conv.weight", "s.tile.1.conv.bias", "s.tile.2.conv.weight", "s.tile.2.conv.bias", "s.tile.3.weight",
      "s.tile.3.bias", "s.mask.weight", "s.mask.bias", "s.occ.weight", "s.occ.bias", "s.grid64", "s.feather",
      "s.wmlp.0.weight", "s.wmlp.0.bias", "s.wmlp.2.weight", "s.wmlp.2.bias"};
  return names;
}

// Finds three tensors by shape and the bias by its number, filling names as it goes: after a
// failure names may be partly set, so use it only when the returned string is empty.
std::string m4bResolve(const OnnxWeights& w, M4bNames& names) {
  names.preWeight = uniqueOfShape(w, {96, 85, 1, 1}, "onnx::Conv_313");
  if (names.preWeight.empty()) return "pre weight (96,85,1,1) absent or ambiguous";
  // Ends as the index of the first trailing digit: for "onnx::Conv_313" it goes from 14 to 11, the
  // counter is 313 and the bias name becomes "onnx::Conv_314".
  size_t digits = names.preWeight.size();
  while (digits > 0 && names.preWeight[digits - 1] >= '0' && names.preWeight[digits - 1] <= '9') --digits;
  const size_t counterLength = names.preWeight.size() - digits;
  // Eighteen digits always fit a long long, so neither stoll nor the + 1 can overflow; with no
  // digits stoll would throw instead of giving a reason.
  if (counterLength == 0 || counterLength > 18) return "pre weight name carries no SSA counter";
  const long long counter = std::stoll(names.preWeight.substr(digits));
  names.preBias = names.preWeight.substr(0, digits) + std::to_string(counter + 1);
  auto bias = w.initializers.find(names.preBias);
  // The bias name is derived, not searched for, so its dims are checked here too.
  if (bias == w.initializers.end() || bias->second.dims != std::vector<int64_t>{96})
    return "pre bias " + names.preBias + " absent or not (96)";
  names.grid32 = uniqueOfShape(w, {1, 1, 32, 32, 2}, "onnx::Sub_316");
  if (names.grid32.empty()) return "grid32 (1,1,32,32,2) absent or ambiguous";
  names.basis = uniqueOfShape(w, {64, 196608}, "onnx::MatMul_338");
  if (names.basis.empty()) return "basis (64,196608) absent or ambiguous";
  // Tests presence only; packConv and packConvPair compare the element counts when a layer is
  // packed.
  for (const std::string& n : m4bNamedInitializers())
    if (!w.initializers.count(n)) return "missing " + n;
  return std::string();
}

std::string notM4bMessage(const std::string& reason) {
  return "zu_conv: this graph is not the fused m4b topology this kernel implements (" + reason + ") — use ORT for it";
}

}  // namespace zu::conv
