// ONNX Runtime operator descriptions and kernels of GridSampleFast and WarpDirector, and the
// process-wide director domain that holds them.
#include <onnxruntime_cxx_api.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_ort_op_util.h"
#include "render/graph/zu_warp.h"

namespace zu {

namespace {

// Builds the shape for error messages, such as [1,3,256,256]; an empty shape prints as [].
std::string shapeText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
  return t + "]";
}

// Image [N,C,H,W] and grid [N,H,W,2] of the same batch and spatial size.
void checkImageAndGrid(const char* op, const std::vector<int64_t>& x, const std::vector<int64_t>& g) {
  // The rank tests come first so that the short-circuit protects the indexing after them.
  const bool ok = x.size() == 4 && g.size() == 4 && g[0] == x[0] && g[1] == x[2] && g[2] == x[3] && g[3] == 2;
  if (!ok)
    throw std::runtime_error(std::string(kCustomOpDomain) + "::" + op + ": input " + shapeText(x) + " and grid " +
                             shapeText(g) +
                             " do not match; this kernel samples a grid of the image's own size [N,H,W,2]");
}

// Holds no state between runs, so concurrent runs need no lock here, unlike WarpDirectorKernel.
struct GridSampleFastKernel {
  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return statusOf([&] {
      Ort::KernelContext ctx(context);
      auto x = ctx.GetInput(0);
      auto g = ctx.GetInput(1);
      const auto xs = x.GetTensorTypeAndShapeInfo().GetShape();
      const auto gs = g.GetTensorTypeAndShapeInfo().GetShape();
      // The output takes the grid's spatial size, as ONNX GridSample does.
      if (xs.size() != 4 || gs.size() != 4 || gs[0] != xs[0] || gs[3] != 2)
        throw std::runtime_error(std::string(kCustomOpDomain) + "::GridSampleFast: input " + shapeText(xs) +
                                 " and grid " + shapeText(gs) + " do not match; the grid must be [N,H,W,2]");
      const int C = int(xs[1]), H = int(xs[2]), W = int(xs[3]);
      const int outH = int(gs[1]), outW = int(gs[2]);
      // Batch and channels come from the image, height and width from the grid, so the output may
      // be larger or smaller than the input.
      auto y = ctx.GetOutput(0, std::vector<int64_t>{xs[0], xs[1], gs[1], gs[2]});
      // Floats per batch item, used to step the three pointers. A 3-channel 256x256 image with a
      // 512x512 grid gives 196608 in, 786432 out and 524288 grid values. The leading cast keeps
      // the products out of int arithmetic.
      const size_t item = size_t(C) * H * W, outItem = size_t(C) * outH * outW, gitem = size_t(outH) * outW * 2;
      const float* xp = x.GetTensorData<float>();
      const float* gp = g.GetTensorData<float>();
      float* yp = y.GetTensorMutableData<float>();
      for (int64_t n = 0; n < xs[0]; ++n) {
        const float* xi = xp + item * n;
        const float* gi = gp + gitem * n;
        float* yi = yp + outItem * n;
        // Bands split the output rows, not the input rows; each one gets the full image and grid
        // of item n and writes rows y0 to y1 of yi.
        forEachRowBand(ctx, outH, [&](int y0, int y1) {
          gridsample_fast_resized_band(xi, gi, yi, C, H, W, outH, outW, y0, y1);
        });
      }
    });
  }
};

// Warps in two passes through an intermediate buffer that is kept between runs to save
// reallocating it. That buffer is the reason runs have to take turns.
struct WarpDirectorKernel {
  int lastH = 0;
  int lastW = 0;
  std::vector<float> planes;
  // Concurrent runs of one session share this kernel and its planes buffer.
  std::mutex busy;

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return statusOf([&] {
      // Taken before anything touches planes and held to the end, because a second run could
      // resize the buffer or overwrite it between the two passes.
      std::lock_guard<std::mutex> lock(busy);
      Ort::KernelContext ctx(context);
      auto p = ctx.GetInput(0);
      auto g = ctx.GetInput(1);
      const auto ps = p.GetTensorTypeAndShapeInfo().GetShape();
      const auto gs = g.GetTensorTypeAndShapeInfo().GetShape();
      // The channel count has its own test because checkImageAndGrid does not look at it. Inputs
      // of another rank skip this test, which would index ps[1], and are refused by the next call.
      if (ps.size() == 4 && ps[1] != 3)
        throw std::runtime_error(std::string(kCustomOpDomain) +
                                 "::WarpDirector: this node warps the director's 3-channel source and the graph "
                                 "handed it C=" +
                                 std::to_string(ps[1]) + ". REFUSING rather than writing a frame nobody asked for.");
      checkImageAndGrid("WarpDirector", ps, gs);
      // Reusing the image's shape is valid because the check above has tied the grid to the same
      // height and width.
      auto y = ctx.GetOutput(0, ps);
      const int H = int(ps[2]), W = int(ps[3]);
      lastH = H;
      lastW = W;
      // Twelve floats per pixel for one image, not for the batch: 512x512 needs 3145728 floats, or
      // 12 MiB. Each batch item reuses the same space.
      planes.resize(size_t(H) * W * 12);
      const size_t item = size_t(3) * H * W, gitem = size_t(H) * W * 2;
      const float* pp = p.GetTensorData<float>();
      const float* gp = g.GetTensorData<float>();
      float* yp = y.GetTensorMutableData<float>();
      float* pl = planes.data();
      for (int64_t n = 0; n < ps[0]; ++n) {
        const float* pi = pp + item * n;
        const float* gi = gp + gitem * n;
        float* yi = yp + item * n;
        // The passes stay separate instead of sharing one band function. The gather pass receives
        // the whole planes buffer rather than its own rows, so the planes of all bands must be in
        // place before it starts.
        forEachRowBand(ctx, H, [&](int y0, int y1) { warpDirectorPlanesBand(pi, pl, W, H, y0, y1); });
        forEachRowBand(ctx, H, [&](int y0, int y1) { warpDirectorGatherBand(pl, gi, yi, W, H, y0, y1); });
      }
    });
  }
};

// Two float inputs, one float output, CPU.
template <class Op, class Kernel>
struct FloatImageOp : Ort::CustomOpBase<Op, Kernel, true> {
  // The kernel is default-constructed and the node info ignored, so attributes set on these nodes
  // have no effect.
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo*, void** kernel) const {
    return statusOf([&] { *kernel = new Kernel(); });
  }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

// The operator passes itself as a template argument so that CustomOpBase can call its GetName
// without virtual functions.
struct GridSampleFastOp : FloatImageOp<GridSampleFastOp, GridSampleFastKernel> {
  const char* GetName() const { return "GridSampleFast"; }
};

struct WarpDirectorOp : FloatImageOp<WarpDirectorOp, WarpDirectorKernel> {
  const char* GetName() const { return "WarpDirector"; }
};

// Built on first use; C++ guarantees that threads arriving together see one initialisation. The
// operators are declared before the domain because it stores their addresses and must not outlive
// them.
Ort::CustomOpDomain& directorDomain() {
  static GridSampleFastOp gridSampleFast;
  static WarpDirectorOp warpDirector;
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d(kCustomOpDomain);
    d.Add(&gridSampleFast);
    d.Add(&warpDirector);
    return d;
  }();
  // Handed out by reference, so session options share this one domain, which lives until the
  // process ends.
  return domain;
}

}  // namespace

void registerGridSampleFast(Ort::SessionOptions& options) { options.Add(directorDomain()); }

void registerWarpDirector(Ort::SessionOptions& options) { options.Add(directorDomain()); }

}  // namespace zu
