/*
 * Tests the small reader and writer for ONNX's protobuf bytes. The reader walks fields one at a
 * time and throws a fixed message on malformed input; on top of it sit accessors for graphs,
 * nodes, attributes and tensors. The writers append fields to a byte vector, and several tests
 * feed their output straight back to the reader. The last two tests cover gsRebuild, which copies
 * a model while applying a set of edits and must reproduce it exactly when the set is empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "graph_fixtures.h"
#include "render/graph/zu_onnx_wire.h"

namespace zu {
namespace {

// Reads to the end of the bytes and returns the error text, or an empty string if the reader got
// through. The loop body is empty because next() does all the checking.
std::string readerError(const std::vector<uint8_t>& bytes) {
  try {
    GsReader r(gsSliceOf(bytes));
    GsField f;
    while (r.next(f)) {
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(OnnxWireReader, MalformedBytesThrowTheirMessage) {
  // A tag is the field number shifted left by 3 plus the wire type, so 0x0a is field 1 with wire
  // type 2. In the huge-length case, adding the length to the position could wrap around, so it
  // has to be compared with the bytes that remain.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {{0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "onnx: bad varint"},  // 10 continuations
      {{0x08, 0x96}, "onnx: bad varint"},                 // value ends after a continuation byte
      {{0x80}, "onnx: bad varint"},                       // tag ends after a continuation byte
      {{0x0a, 0x05, 'a', 'b'}, "onnx: truncated"},        // length past the end
      {{0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, "onnx: truncated"},  // huge length
      {{0x0d, 0x01, 0x02, 0x03}, "onnx: truncated"},      // fixed32 short
      {{0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},   // fixed64 short
      {{0x0b}, "onnx: bad wire type"},                     // group start
      {{0x0c}, "onnx: bad wire type"},                     // group end
      {{0x0e}, "onnx: bad wire type"},                     // wire type 6
      {{0x0f}, "onnx: bad wire type"},                     // wire type 7
  };
  for (const auto& c : cases) EXPECT_EQ(readerError(c.bytes), c.message);
}

TEST(OnnxWireReader, ReadsEveryWireTypeAndRecordsWholeFields) {
  std::vector<uint8_t> b;
  gsPutVarintField(b, 3, 300);
  gsPutStr(b, 7, "graph!");
  b.insert(b.end(), {0x15, 1, 2, 3, 4});                       // field 2 fixed32
  b.insert(b.end(), {0x19, 1, 2, 3, 4, 5, 6, 7, 8});           // field 3 fixed64
  GsReader r(gsSliceOf(b));
  GsField f;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.number, 3u);
  EXPECT_EQ(f.wire, 0u);
  EXPECT_EQ(f.value, 300u);
  // whole covers the tag as well as the value: 1 tag byte and 2 for the varint 300 make 3. The
  // string below takes 1 + 1 + 6 = 8, and the fixed fields 1 + 4 and 1 + 8.
  EXPECT_EQ(f.whole.n, 3u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.number, 7u);
  EXPECT_EQ(f.payload.str(), "graph!");
  EXPECT_EQ(f.whole.n, 8u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.wire, 5u);
  EXPECT_EQ(f.whole.n, 5u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.wire, 1u);
  EXPECT_EQ(f.whole.n, 9u);
  EXPECT_FALSE(r.next(f));
}

TEST(OnnxWireReader, EveryTruncationOfARealModelThrowsOrReadsInside) {
  // Every prefix of a real model either parses field by field or throws one of the three
  // messages; nothing reads past the prefix (the AddressSanitizer build checks the bytes).
  const auto model = test::readFixture("warp");
  for (size_t cut = 0; cut < model.size(); cut += 7) {
    // The prefix is copied into a vector of its own, so that a read past the cut leaves the
    // allocation and can be detected. A view into the full model would hide such a read.
    std::vector<uint8_t> prefix(model.begin(), model.begin() + cut);
    try {
      std::vector<GsNodeInfo> nodes;
      std::set<std::string> in, init;
      gsReadGraph(gsGraphOf(prefix), nodes, in, init);
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m == "onnx: truncated" || m == "onnx: bad varint" || m == "onnx: bad wire type") << m;
    }
  }
}

TEST(OnnxWireAccessors, ModelWithoutGraphGivesEmptyResults) {
  std::vector<uint8_t> model;
  gsPutVarintField(model, 1, 8);  // ir_version only
  gsPutOpsetImport(model, "", 17);
  // A model without a graph yields an empty slice, and the accessors below must take that as a
  // graph with nothing in it, without throwing.
  EXPECT_TRUE(gsGraphOf(model).empty());
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> in, init;
  gsReadGraph(gsGraphOf(model), nodes, in, init);
  EXPECT_TRUE(nodes.empty() && in.empty() && init.empty());
  EXPECT_TRUE(ldInputDims(gsGraphOf(model), "P_rgb").empty());
  EXPECT_EQ(gsFirstStr(gsGraphOf(model), 1), "");
  EXPECT_TRUE(hcPayload(GsSlice{}).empty());
}

TEST(OnnxWireAccessors, TensorDimsPackedAndUnpacked) {
  std::vector<uint8_t> t;
  // Repeated integers may be stored as separate fields or packed into one, and protobuf readers
  // have to accept both. 300 and 70000 need more than one varint byte, so counting bytes would
  // give the wrong number of dimensions.
  gsPutVarintField(t, 1, 4);
  gsPutVarintField(t, 1, 300);
  std::vector<int64_t> dims;
  hcTensorDims(gsSliceOf(t), dims);
  EXPECT_EQ(dims, (std::vector<int64_t>{4, 300}));
  std::vector<uint8_t> packed, body;
  gsPutVarint(body, 2);
  gsPutVarint(body, 70000);
  gsPutBytes(packed, 1, body.data(), body.size());
  // dims still holds the two values from the first read, so this also checks that the call
  // replaces the old contents.
  hcTensorDims(gsSliceOf(packed), dims);
  EXPECT_EQ(dims, (std::vector<int64_t>{2, 70000}));
}

std::vector<uint8_t> floatTensor(int dataType, const std::vector<float>& floatData, const std::vector<float>* raw,
                                 bool packed) {
  std::vector<uint8_t> t;
  // The fields are dims (1), data type (2), float_data (4) and raw_data (9). The dimension follows
  // floatData even when raw has another length.
  gsPutVarintField(t, 1, floatData.size());
  gsPutVarintField(t, 2, uint64_t(dataType));
  if (packed) {
    gsPutBytes(t, 4, floatData.data(), floatData.size() * 4);
  } else {
    for (float f : floatData) {
      // Unpacked, each float gets its own tag with wire type 5, four fixed bytes. They are copied
      // in the machine's byte order, which matches the format on a little-endian host.
      gsPutVarint(t, (4 << 3) | 5);
      uint8_t b[4];
      std::memcpy(b, &f, 4);
      t.insert(t.end(), b, b + 4);
    }
  }
  if (raw) gsPutBytes(t, 9, raw->data(), raw->size() * 4);
  return t;
}

TEST(OnnxWireAccessors, TensorFloats) {
  std::vector<float> out;
  EXPECT_TRUE(hcTensorFloats(gsSliceOf(floatTensor(1, {1.5f, -2.f}, nullptr, false)), out));
  EXPECT_EQ(out, (std::vector<float>{1.5f, -2.f}));
  EXPECT_TRUE(hcTensorFloats(gsSliceOf(floatTensor(1, {3.f, 4.f, 5.f}, nullptr, true)), out));
  EXPECT_EQ(out, (std::vector<float>{3.f, 4.f, 5.f}));
  const std::vector<float> raw{9.f, 8.f};
  // The declared dimension is 1 while raw holds two floats, and two come back, so the count is
  // taken from the data and not from the dims.
  EXPECT_TRUE(hcTensorFloats(gsSliceOf(floatTensor(1, {1.f}, &raw, false)), out));
  EXPECT_EQ(out, raw);  // raw_data wins over float_data
  EXPECT_FALSE(hcTensorFloats(gsSliceOf(floatTensor(7, {1.f}, nullptr, false)), out));  // INT64
  // raw_data shorter than one float
  std::vector<uint8_t> t;
  gsPutVarintField(t, 2, 1);
  const uint8_t three[3] = {1, 2, 3};
  gsPutBytes(t, 9, three, 3);
  EXPECT_FALSE(hcTensorFloats(gsSliceOf(t), out));
}

TEST(OnnxWireWriters, VarintEncoding) {
  std::vector<uint8_t> b;
  gsPutVarint(b, 0);
  gsPutVarint(b, 127);
  gsPutVarint(b, 128);
  gsPutVarint(b, 300);
  gsPutVarint(b, ~uint64_t(0));
  // Seven bits go in each byte, lowest first, with the top bit set while more follow. 300 = 2 *
  // 128 + 44 becomes 0xac 0x02. The largest 64-bit value needs ten bytes: nine carry 63 bits and
  // the last carries one.
  const std::vector<uint8_t> want{0x00, 0x7f, 0x80, 0x01, 0xac, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(b, want);
}

TEST(OnnxWireWriters, ValueInfoWritesSymbolicDimsForNonPositive) {
  std::vector<uint8_t> graph;
  const int64_t dims[4] = {0, 3, -1, 5};
  gsPutTensorValueInfo(graph, 11, "P_rgb", dims, 4);
  // Symbolic dimensions read back as 0, so the -1 does not survive the round trip. The symbol ends
  // in the index of its dimension, so dimensions 0 and 2 get different names and are not tied to
  // the same size.
  EXPECT_EQ(ldInputDims(gsSliceOf(graph), "P_rgb"), (std::vector<int64_t>{0, 3, 0, 5}));
  const std::string text(graph.begin(), graph.end());
  EXPECT_NE(text.find("zu_hoist_d0"), std::string::npos);
  EXPECT_NE(text.find("zu_hoist_d2"), std::string::npos);
  EXPECT_EQ(text.find("zu_hoist_d1"), std::string::npos);
  EXPECT_EQ(text.find("zu_hoist_d3"), std::string::npos);
}

TEST(OnnxWireWriters, BuiltNodesAndInitializersReadBack) {
  std::vector<uint8_t> graph, attrs;
  const int64_t ks[2] = {5, 5};
  hcAttrIs(attrs, "kernel_shape", ks, 2);
  hcAttrI(attrs, "group", 12);
  // This helper takes just a value; the attribute it writes is named "mode", as the read below
  // shows.
  hcAttrS(attrs, "edge");
  // An empty name stands for an optional input that is left out. It must be kept on reading, since
  // dropping it would move w from the third place to the second.
  hcNode(graph, "Conv", {"a", "", "w"}, "y", "/n/conv", attrs);
  const int64_t data[2] = {7, -9};
  hcInit(graph, "w", 7, {2}, data, sizeof data);
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> in, init;
  gsReadGraph(gsSliceOf(graph), nodes, in, init);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].opType, "Conv");
  EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"a", "", "w"}));
  EXPECT_EQ(nodes[0].outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(init, (std::set<std::string>{"w"}));
  const GsSlice node = hcPayload(nodes[0].whole);
  EXPECT_EQ(gsFirstStr(node, 3), "/n/conv");
  EXPECT_EQ(gsNodeDomain(node), "");
  int64_t g = 0;
  EXPECT_TRUE(gsAttrInt(gsNodeAttr(node, "group"), g));
  EXPECT_EQ(g, 12);
  std::string mode;
  EXPECT_TRUE(gsAttrString(gsNodeAttr(node, "mode"), mode));
  EXPECT_EQ(mode, "edge");
  std::vector<std::pair<std::string, GsSlice>> inits;
  gsInitializers(gsSliceOf(graph), inits);
  ASSERT_EQ(inits.size(), 1u);
  std::vector<int64_t> dims;
  hcTensorDims(inits[0].second, dims);
  EXPECT_EQ(dims, (std::vector<int64_t>{2}));
}

TEST(OnnxWireRebuild, EmptyEditReproducesTheModel) {
  for (const char* name : {"warp", "cubic", "lip", "int8_basic"}) {
    const auto model = test::readFixture(name);
    std::vector<uint8_t> out;
    gsRebuild(model, GsGraphEdit{}, out);
    // Byte equality means that fields the rebuild does not know are copied through and that their
    // order is kept.
    EXPECT_EQ(out, model) << name;
  }
}

TEST(OnnxWireRebuild, EditsInputsOutputsNodesAndValueInfo) {
  const auto model = test::readFixture("warp");
  std::vector<GsNodeInfo> nodes;
  std::set<std::string> in, init;
  gsReadGraph(gsGraphOf(model), nodes, in, init);
  ASSERT_EQ(in, (std::set<std::string>{"P_rgb", "grid_in"}));
  // One entry per node in graph order, where 1 removes the node. The edit holds pointers to this
  // mask, the name and the dims, so they must live until gsRebuild returns.
  std::vector<uint8_t> drop(nodes.size(), 0);
  drop[0] = 1;
  drop[2] = 1;
  const std::string name = "src";
  const int64_t dims[4] = {1, 12, 37, 29};
  GsGraphEdit edit;
  edit.dropPrgbInput = true;
  edit.dropOutputs = true;
  edit.nodeDropMask = &drop;
  edit.newValueName = &name;
  edit.newValueDims = dims;
  edit.newValueRank = 4;
  // Field 11 makes the new value a graph input, which is why src turns up among the input names
  // below.
  edit.newValueField = 11;
  std::vector<uint8_t> out;
  gsRebuild(model, edit, out);
  std::vector<GsNodeInfo> after;
  std::set<std::string> inAfter, initAfter;
  gsReadGraph(gsGraphOf(out), after, inAfter, initAfter);
  EXPECT_EQ(inAfter, (std::set<std::string>{"grid_in", "src"}));
  EXPECT_EQ(initAfter, init);
  ASSERT_EQ(after.size(), nodes.size() - 2);
  // Nodes 0 and 2 are gone, so old nodes 1 and 3 move to the front. The remaining order has to
  // stay, because ONNX expects nodes to be sorted so that producers come first.
  EXPECT_EQ(after[0].outputs, nodes[1].outputs);
  EXPECT_EQ(after[1].outputs, nodes[3].outputs);
  EXPECT_EQ(ldInputDims(gsGraphOf(out), "src"), (std::vector<int64_t>{1, 12, 37, 29}));
  GsReader r(gsGraphOf(out));
  GsField f;
  int outputs = 0;
  while (r.next(f)) outputs += f.number == 12;
  EXPECT_EQ(outputs, 0);

  GsGraphEdit only;
  only.keepOnlyPrgbInput = true;
  // The output vector and the name sets are used again without being cleared, so these checks also
  // rely on both calls replacing what was there.
  gsRebuild(model, only, out);
  gsReadGraph(gsGraphOf(out), after, inAfter, initAfter);
  EXPECT_EQ(inAfter, (std::set<std::string>{"P_rgb"}));
  // With both flags set, the first drops every input but P_rgb and the second drops P_rgb too, so
  // no input is left.
  only.dropPrgbInput = true;
  gsRebuild(model, only, out);
  gsReadGraph(gsGraphOf(out), after, inAfter, initAfter);
  EXPECT_TRUE(inAfter.empty());
}

}  // namespace
}  // namespace zu
