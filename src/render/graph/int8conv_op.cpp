// ONNX Runtime operator description and kernel of Int8ConvVNNI, in a domain of its own.
#include <onnxruntime_cxx_api.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/graph/int8conv_vnni.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_ort_op_util.h"

namespace zu {

namespace {

// Throwing lets the constructor and ComputeV2 share one error path, since both run inside
// statusOf. The prefix spells out domain and operator, as in "com.zu.director.int8::Int8ConvVNNI:
// pads must not be negative".
[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error(std::string(kCustomOpDomainInt8) + "::Int8ConvVNNI: " + what);
}

// Kernel state for one node. The attributes are fixed at construction, while the weights arrive as
// input 1 on each run, so their packed form is cached here and rebuilt when the bytes or the shape
// change.
struct Int8ConvKernel {
  std::vector<int64_t> strides, pads, dilations;
  int64_t group = 1;
  // Weights as last packed, and the raw bytes they came from.
  std::vector<int8_t> rawWeights;
  std::vector<int64_t> weightShape;
  Int8PackedWeights packed;
  // Concurrent runs of one session share this kernel and its packed weights.
  std::mutex busy;

  explicit Int8ConvKernel(const OrtKernelInfo* info) {
    Ort::ConstKernelInfo ki(info);
    strides = ki.GetAttributes<int64_t>("strides");
    pads = ki.GetAttributes<int64_t>("pads");
    dilations = ki.GetAttributes<int64_t>("dilations");
    group = ki.GetAttribute<int64_t>("group");
    // Sizes are checked before the loops below index strides and dilations. Pads follow the ONNX
    // order top, left, bottom, right, which ComputeV2 relies on when it unpacks them.
    if (strides.size() != 2 || dilations.size() != 2 || pads.size() != 4 || group < 1)
      refuse("expects 2 strides, 4 pads, 2 dilations and a positive group");
    for (int i = 0; i < 2; ++i)
      if (strides[i] < 1 || dilations[i] < 1) refuse("strides and dilations must be positive");
    for (int64_t p : pads)
      if (p < 0) refuse("pads must not be negative");
  }

  // The cache key is the full content plus the shape, because an unchanged pointer would not prove
  // unchanged weights. Shape matters on its own: [8,1,3,3] and [1,8,3,3] both hold 72 bytes but
  // pack differently.
  void repackIfChanged(const int8_t* w, const std::vector<int64_t>& shape, int C) {
    const size_t n = size_t(shape[0] * shape[1] * shape[2] * shape[3]);
    // The size test must come before memcmp, which would otherwise read past the end of
    // rawWeights. On the first run weightShape is empty, so a 4-D shape differs and packing takes
    // place.
    if (shape == weightShape && rawWeights.size() == n && std::memcmp(rawWeights.data(), w, n) == 0) return;
    rawWeights.assign(w, w + n);
    weightShape = shape;
    int8PackWeights(w, int(shape[0]), C / int(group), int(shape[2]), int(shape[3]), int(group), packed);
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return statusOf([&] {
      // Held until int8ConvForward returns, not just while packing: another run with other weights
      // would rewrite packed while this one still reads it.
      std::lock_guard<std::mutex> lock(busy);
      Ort::KernelContext ctx(context);
      auto x = ctx.GetInput(0);
      auto w = ctx.GetInput(1);
      auto ws = ctx.GetInput(2);
      auto b = ctx.GetInput(3);
      const auto xs = x.GetTensorTypeAndShapeInfo().GetShape();
      const auto wsh = w.GetTensorTypeAndShapeInfo().GetShape();
      const size_t nScale = ws.GetTensorTypeAndShapeInfo().GetElementCount();
      const size_t nBias = b.GetTensorTypeAndShapeInfo().GetElementCount();
      if (xs.size() != 4 || wsh.size() != 4) refuse("input and weights must be 4-D");
      Int8ConvShape s;
      s.N = int(xs[0]);
      s.C = int(xs[1]);
      s.H = int(xs[2]);
      s.W = int(xs[3]);
      s.M = int(wsh[0]);
      s.kh = int(wsh[2]);
      s.kw = int(wsh[3]);
      s.group = int(group);
      // With 32 input channels in 4 groups, the weights must be [M,8,kh,kw] and M a multiple of 4.
      // Packing and the forward pass divide by the group count and assume no remainder.
      if (s.C % s.group != 0 || s.M % s.group != 0 || wsh[1] != s.C / s.group || s.kh < 1 || s.kw < 1)
        refuse("weights [" + std::to_string(wsh[0]) + "," + std::to_string(wsh[1]) + ",...] do not fit " +
               std::to_string(s.C) + " input channels in " + std::to_string(group) + " groups");
      // The forward pass indexes scale and bias by output channel up to M - 1, so a single shared
      // scale is refused rather than broadcast.
      if (nScale != size_t(s.M) || nBias != size_t(s.M)) refuse("weight scale and bias must hold one value per output channel");
      s.strideH = int(strides[0]);
      s.strideW = int(strides[1]);
      s.padTop = int(pads[0]);
      s.padLeft = int(pads[1]);
      s.padBottom = int(pads[2]);
      s.padRight = int(pads[3]);
      s.dilH = int(dilations[0]);
      s.dilW = int(dilations[1]);
      const int OH = s.outH(), OW = s.outW();
      if (OH < 1 || OW < 1) refuse("the kernel does not fit the padded input");
      // Packing waits for the shape checks because it takes the channels per group from C / group,
      // while the byte count compared here comes from the weight shape. The two agree once wsh[1]
      // equals C / group.
      repackIfChanged(w.GetTensorData<int8_t>(), wsh, s.C);
      auto y = ctx.GetOutput(0, std::vector<int64_t>{xs[0], wsh[0], OH, OW});
      int8ConvForward(x.GetTensorData<float>(), s, packed, ws.GetTensorData<float>(), b.GetTensorData<float>(),
                      y.GetTensorMutableData<float>());
    });
  }
};

// The third template argument selects the status-returning entry points, CreateKernelV2 and
// ComputeV2.
struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel, true> {
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
    // ONNX Runtime takes over the kernel and deletes it through CustomOpBase when the session lets
    // go of it.
    return statusOf([&] { *kernel = new Int8ConvKernel(info); });
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t i) const {
    // Input order is float image, int8 weights, float scale per output channel, float bias.
    return i == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

Ort::CustomOpDomain& int8Domain() {
  // The domain keeps a plain pointer to op, so op has to live as long. Being constructed first, it
  // is also destroyed after the domain at exit.
  static Int8ConvOp op;
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d(kCustomOpDomainInt8);
    d.Add(&op);
    return d;
  }();
  return domain;
}

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& options) { options.Add(int8Domain()); }

}  // namespace zu
