/*
 * Turns a checkpoint's bytes into named float arrays. The archive directory is read first, its
 * pickle is decoded into keys and tensor descriptions, and each expected weight is then copied
 * from the storage entry its description points to. Two spec lists fix the names and shapes and
 * drive one shared extraction routine. ZIP entries hold offsets into the caller's buffer, so it
 * must stay alive during the load, while the returned weights are copies.
 */
#include "zezezod/zu_head_pt.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "zezezod/zu_state_pickle.h"
#include "zezezod/zu_stored_zip.h"

namespace zu::tessera {

namespace {

struct TensorSpec {
  const char* name;
  std::vector<int64_t> shape;
  // Member pointer that tells extract which vector of HeadWeights to fill, so adding a weight
  // means adding a table row.
  std::vector<float> HeadWeights::*dst;
};

const std::vector<TensorSpec>& candSpecs() {
  static const std::vector<TensorSpec> s = {
      {"cand.0.weight", {16, 7, 3, 3}, &HeadWeights::cand0_w}, {"cand.0.bias", {16}, &HeadWeights::cand0_b},
      {"cand.2.weight", {16, 16, 3, 3}, &HeadWeights::cand2_w}, {"cand.2.bias", {16}, &HeadWeights::cand2_b},
      {"cand.4.weight", {1, 16, 3, 3}, &HeadWeights::cand4_w}, {"cand.4.bias", {1}, &HeadWeights::cand4_b}};
  return s;
}

const std::vector<TensorSpec>& synSpecs() {
  static const std::vector<TensorSpec> s = {
      {"syn.0.weight", {16, 3, 3, 3}, &HeadWeights::syn0_w}, {"syn.0.bias", {16}, &HeadWeights::syn0_b},
      {"syn.2.weight", {1, 16, 3, 3}, &HeadWeights::syn2_w}, {"syn.2.bias", {1}, &HeadWeights::syn2_b}};
  return s;
}

std::string joinSizes(const std::vector<int64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  return s;
}

// Requires exactly one item with the spec's name, checks its shape and layout, then bounds-checks
// the storage before reading. The destination is resized only after those checks pass.
void extract(const TensorSpec& spec, const std::vector<PickledItem>& items, const std::vector<ZipEntry>& entries,
             const uint8_t* data, HeadWeights* out) {
  const PickledItem* found = nullptr;
  int count = 0;
  for (const PickledItem& it : items)
    if (it.keyIsString && it.key == spec.name) {
      ++count;
      if (!found) found = &it;
    }
  const std::string name = spec.name;
  if (count > 1)
    throw std::runtime_error("teeth: head .pt names '" + name + "' " + std::to_string(count) + " times — ambiguous");
  if (count == 0) throw std::runtime_error("teeth: head .pt lacks '" + name + "'");
  if (!found->isTensor) throw std::runtime_error("teeth: '" + name + "' is not a tensor");
  const PickledTensor& t = found->tensor;
  if (t.size != spec.shape)
    throw std::runtime_error("teeth: head '" + name + "' has shape [" + joinSizes(t.size) +
                             "] — not the BlendHead(16) arch");
  // The elements are read in storage order, which is the tensor's order only for a contiguous
  // row-major layout (a dimension of size 1 may carry any stride).
  std::vector<int64_t> contiguous(spec.shape.size());
  // Built from the last dimension backwards: shape [16, 7, 3, 3] gives strides [63, 9, 3, 1].
  int64_t step = 1;
  for (size_t i = spec.shape.size(); i-- > 0;) {
    contiguous[i] = step;
    step *= spec.shape[i];
  }
  bool strided = t.stride.size() != contiguous.size();
  for (size_t i = 0; !strided && i < contiguous.size(); ++i)
    strided = spec.shape[i] != 1 && t.stride[i] != contiguous[i];
  if (strided)
    throw std::runtime_error("teeth: head '" + name + "' has strides [" + joinSizes(t.stride) + "], not the contiguous [" +
                             joinSizes(contiguous) + "] — refusing to read a strided view as plain weights");
  const ZipEntry* storage = findEntryBySuffix(entries, "/data/" + t.storageKey);
  if (!storage) throw std::runtime_error("teeth: head storage " + t.storageKey + " missing");
  uint64_t numel = 1;
  for (int64_t d : spec.shape) numel *= static_cast<uint64_t>(d);
  // The offset counts elements, not bytes. Capping it at UINT64_MAX / 8 first keeps the sum and
  // the multiplication by 4 from wrapping round to a small value that would pass the size test.
  if (t.storageOffset < 0 || static_cast<uint64_t>(t.storageOffset) > (UINT64_MAX / 8) ||
      (static_cast<uint64_t>(t.storageOffset) + numel) * 4 > storage->size)
    throw std::runtime_error("teeth: head storage " + t.storageKey + " too small");
  std::vector<float>& dst = out->*spec.dst;
  dst.resize(numel);
  const uint8_t* src = data + storage->offset + static_cast<size_t>(t.storageOffset) * 4;
  for (uint64_t i = 0; i < numel; ++i) {
    const uint8_t* b = src + 4 * i;
    // Bytes are assembled as little-endian, so the result does not depend on the host's byte order
    // or on the alignment of the source.
    const uint32_t bits = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                          (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    std::memcpy(&dst[i], &bits, 4);
  }
}

}  // namespace

size_t HeadWeights::params() const {
  return cand0_w.size() + cand0_b.size() + cand2_w.size() + cand2_b.size() + cand4_w.size() + cand4_b.size() +
         syn0_w.size() + syn0_b.size() + syn2_w.size() + syn2_b.size();
}

HeadWeights loadHeadPt(const std::vector<uint8_t>& file) { return loadHeadPt(file.data(), file.size()); }

HeadWeights loadHeadPt(const uint8_t* data, size_t size) {
  const std::vector<ZipEntry> entries = readStoredZip(data, size);
  const ZipEntry* pkl = findEntryBySuffix(entries, "/data.pkl");
  if (!pkl) throw std::runtime_error("teeth: head .pt has no data.pkl");
  const std::vector<PickledItem> items = unpickleStateDict(data + pkl->offset, pkl->size);

  HeadWeights w;
  for (const TensorSpec& s : candSpecs()) extract(s, items, entries, data, &w);
  // The syn group is optional as a whole: with none of its keys its vectors stay empty, but a
  // single one makes all four required.
  bool anySyn = false;
  for (const TensorSpec& s : synSpecs())
    for (const PickledItem& it : items)
      if (it.keyIsString && it.key == s.name) anySyn = true;
  if (anySyn)
    for (const TensorSpec& s : synSpecs()) extract(s, items, entries, data, &w);

  // The cand layers hold 1024 + 2320 + 145 = 3489 values, and the syn layers add 448 + 145 = 593
  // to reach 4082. A change to a spec shape therefore needs these totals changed too.
  const size_t total = w.params();
  if (total != 4082 && total != 3489)
    throw std::runtime_error("teeth: head has " + std::to_string(total) +
                             " params, not the 4,082 of BlendHead(16) nor the 3,489 of BlendHead8(16)");
  return w;
}

}  // namespace zu::tessera
