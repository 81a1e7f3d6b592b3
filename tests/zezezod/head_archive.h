// Hand-made head checkpoints for the loader tests: a state-dict pickle writer and a ZIP writer
// that can store entries or merely claim a compression method.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace teeth_test {

// Describes a tensor without its values, which live in the archive entry named after storageKey.
// offset counts elements, not bytes.
struct FakeTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::string storageKey;
  int64_t offset = 0;
  std::string storageClass = "FloatStorage";
  std::vector<int64_t> strides{};  // empty: the contiguous row-major strides of shape
};

// Low byte first: v = 0x0102 with n = 2 appends 02 01. Bytes of v above n are dropped.
inline void putLe(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pickle's BINUNICODE: the opcode, a 4-byte length, then the text. "cpu" becomes 58 03 00 00 00 63
// 70 75.
inline void putStr(std::vector<uint8_t>& b, const std::string& s) {
  b.push_back('X');
  putLe(b, s.size(), 4);
  b.insert(b.end(), s.begin(), s.end());
}

// Pickle's GLOBAL ends both names with a newline, so neither may contain one.
inline void putGlobal(std::vector<uint8_t>& b, const std::string& mod, const std::string& name) {
  b.push_back('c');
  b.insert(b.end(), mod.begin(), mod.end());
  b.push_back('\n');
  b.insert(b.end(), name.begin(), name.end());
  b.push_back('\n');
}

// BININT is a signed 32-bit value: -1 is written as FF FF FF FF, and anything outside that range
// loses its high bytes.
inline void putInt(std::vector<uint8_t>& b, int64_t v) {
  b.push_back('J');
  putLe(b, static_cast<uint64_t>(v), 4);
}

// An empty shape gives 1, a scalar; a zero dimension gives 0.
inline int64_t numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// A protocol-2 pickle of an ordered dictionary of tensors, the way the framework lays it out.
inline std::vector<uint8_t> statePickle(const std::vector<FakeTensor>& ts) {
  std::vector<uint8_t> b = {0x80, 2};
  putGlobal(b, "collections", "OrderedDict");
  // Calling OrderedDict with an empty tuple leaves the dictionary on the stack. The mark after it
  // stays open until the final 'u' stores all the name and tensor pairs at once.
  b.push_back(')');
  b.push_back('R');
  b.push_back('(');
  for (const FakeTensor& t : ts) {
    putStr(b, t.name);
    putGlobal(b, "torch._utils", "_rebuild_tensor_v2");
    // Two marks: the outer one collects the rebuild arguments, the inner one the storage's
    // persistent id, which 't' closes and 'Q' resolves to a storage.
    b.push_back('(');
    b.push_back('(');
    putStr(b, "storage");
    putGlobal(b, "torch", t.storageClass);
    putStr(b, t.storageKey);
    putStr(b, "cpu");
    // The storage length in elements includes the skipped ones: shape {16} at offset 4 declares
    // 20.
    putInt(b, numel(t.shape) + t.offset);
    b.push_back('t');
    b.push_back('Q');
    putInt(b, t.offset);
    b.push_back('(');
    for (int64_t d : t.shape) putInt(b, d);
    b.push_back('t');
    b.push_back('(');
    int64_t stride = 1;
    std::vector<int64_t> strides(t.shape.size());
    // Works from the last dimension back: {16, 7, 3, 3} gives strides 63, 9, 3, 1.
    for (size_t i = t.shape.size(); i-- > 0;) {
      strides[i] = stride;
      stride *= t.shape[i];
    }
    for (int64_t s : t.strides.empty() ? strides : t.strides) putInt(b, s);
    b.push_back('t');
    // False for requires_grad, then an empty OrderedDict for the backward hooks. The last 't' and
    // 'R' close the arguments and call the rebuild function.
    b.push_back(0x89);
    putGlobal(b, "collections", "OrderedDict");
    b.push_back(')');
    b.push_back('R');
    b.push_back('t');
    b.push_back('R');
  }
  b.push_back('u');
  b.push_back('.');
  return b;
}

struct ZipItem {
  std::string name;
  std::vector<uint8_t> data;
  uint16_t method = 0;  // only recorded: the bytes are always written as given
};

// Builds the central directory in cd while the entries go to z, then appends it, since the end
// record needs its size and offset.
inline std::vector<uint8_t> zipArchive(const std::vector<ZipItem>& items) {
  std::vector<uint8_t> z, cd;
  for (const ZipItem& it : items) {
    // Taken before the header is written, because the directory must point at the header's first
    // byte. A second entry starts at 30 plus the first one's name and data lengths.
    const uint32_t local = static_cast<uint32_t>(z.size());
    putLe(z, 0x04034b50, 4);
    putLe(z, 20, 2);
    putLe(z, 0, 2);
    putLe(z, it.method, 2);
    putLe(z, 0, 4);  // time, date
    putLe(z, 0, 4);  // crc (not checked by the reader)
    // Compressed and uncompressed size are both the data length, whatever method claims.
    putLe(z, it.data.size(), 4);
    putLe(z, it.data.size(), 4);
    putLe(z, it.name.size(), 2);
    putLe(z, 0, 2);
    z.insert(z.end(), it.name.begin(), it.name.end());
    z.insert(z.end(), it.data.begin(), it.data.end());

    putLe(cd, 0x02014b50, 4);
    putLe(cd, 20, 2);
    putLe(cd, 20, 2);
    putLe(cd, 0, 2);
    putLe(cd, it.method, 2);
    putLe(cd, 0, 4);
    putLe(cd, 0, 4);
    putLe(cd, it.data.size(), 4);
    putLe(cd, it.data.size(), 4);
    putLe(cd, it.name.size(), 2);
    putLe(cd, 0, 2);
    putLe(cd, 0, 2);
    putLe(cd, 0, 2);
    putLe(cd, 0, 2);
    putLe(cd, 0, 4);
    putLe(cd, local, 4);
    cd.insert(cd.end(), it.name.begin(), it.name.end());
  }
  const uint32_t cdOffset = static_cast<uint32_t>(z.size());
  z.insert(z.end(), cd.begin(), cd.end());
  putLe(z, 0x06054b50, 4);
  putLe(z, 0, 2);
  putLe(z, 0, 2);
  putLe(z, items.size(), 2);
  putLe(z, items.size(), 2);
  putLe(z, cd.size(), 4);
  putLe(z, cdOffset, 4);
  putLe(z, 0, 2);
  return z;
}

// Float bytes 0, 1, 2, ... for a storage of n floats.
inline std::vector<uint8_t> rampStorage(int64_t n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * 4);
  for (int64_t i = 0; i < n; ++i) {
    // Element i holds i / 4 - 3, so element 0 is -3 and element 12 is 0. Neighbours differ, which
    // makes a read from the wrong offset visible.
    const float f = static_cast<float>(i) * 0.25f - 3.0f;
    std::memcpy(&b[static_cast<size_t>(i) * 4], &f, 4);
  }
  return b;
}

inline std::vector<FakeTensor> candTensors() {
  return {{"cand.0.weight", {16, 7, 3, 3}, "0"}, {"cand.0.bias", {16}, "1"},
          {"cand.2.weight", {16, 16, 3, 3}, "2"}, {"cand.2.bias", {16}, "3"},
          {"cand.4.weight", {1, 16, 3, 3}, "4"}, {"cand.4.bias", {1}, "5"}};
}

// The keys carry on from candTensors, so both lists can share an archive without clashing entry
// names.
inline std::vector<FakeTensor> synTensors() {
  return {{"syn.0.weight", {16, 3, 3, 3}, "6"}, {"syn.0.bias", {16}, "7"},
          {"syn.2.weight", {1, 16, 3, 3}, "8"}, {"syn.2.bias", {1}, "9"}};
}

// A complete archive for the given tensors, each with its own storage entry sized exactly.
inline std::vector<uint8_t> headArchive(const std::vector<FakeTensor>& ts, int64_t shortBy = 0) {
  std::vector<ZipItem> items = {{"archive/data.pkl", statePickle(ts)}};
  for (const FakeTensor& t : ts) {
    std::vector<uint8_t> s = rampStorage(numel(t.shape) + t.offset);
    // Cuts shortBy bytes off each storage while the pickle still declares the full length. It must
    // not exceed the smallest storage, which is 4 bytes for a one-element bias.
    s.resize(s.size() - static_cast<size_t>(shortBy));
    items.push_back({"archive/data/" + t.storageKey, s});
  }
  return zipArchive(items);
}

}  // namespace teeth_test

#include "zezezod/zu_head_pt.h"

namespace teeth_test {

// A stored archive holding exactly the given weights (cand tensors, plus syn when present).
inline std::vector<uint8_t> headArchiveOf(const zu::tessera::HeadWeights& w) {
  std::vector<FakeTensor> ts = candTensors();
  // Must keep the order of candTensors, because the loop below pairs ts[i] with values[i] by
  // position.
  std::vector<const std::vector<float>*> values = {&w.cand0_w, &w.cand0_b, &w.cand2_w,
                                                   &w.cand2_b, &w.cand4_w, &w.cand4_b};
  if (!w.syn0_w.empty()) {
    for (const auto& t : synTensors()) ts.push_back(t);
    for (const auto* v : {&w.syn0_w, &w.syn0_b, &w.syn2_w, &w.syn2_b}) values.push_back(v);
  }
  std::vector<ZipItem> items = {{"head/data.pkl", statePickle(ts)}};
  for (size_t i = 0; i < ts.size(); ++i) {
    // The entry's size comes from the vector but the pickle's from the fixed shape, so they agree
    // only if, for example, cand0_w holds 16 * 7 * 3 * 3 = 1008 floats.
    std::vector<uint8_t> bytes(values[i]->size() * 4);
    std::memcpy(bytes.data(), values[i]->data(), bytes.size());
    items.push_back({"head/data/" + ts[i].storageKey, bytes});
  }
  return zipArchive(items);
}

}  // namespace teeth_test
