// Bilinear / border / align_corners=0 grid sampling and the load-time GridSample rewrite.
#pragma once

#include <cstdint>
#include <vector>

#include "render/graph/zu_onnx_wire.h"

namespace zu {

// One batch item: x [C,H,W], grid [H,W,2] (x then y in [-1,1]), out [C,H,W].
void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W);
// Output rows [y0, y1) only.
void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W, int y0, int y1);
// A grid of another size than the image: grid [outH,outW,2], out [C,outH,outW] (ONNX GridSample).
void gridsample_fast_resized_band(const float* x, const float* grid, float* out, int C, int H, int W, int outH,
                                  int outW, int y0, int y1);

// A standard GridSample node (NodeProto payload) that GridSampleFast computes exactly.
bool gsIsRewritableGridSample(GsSlice node);

// True when some node is GridSampleFast of the custom operator domain.
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

// Rewrites every qualifying GridSample to GridSampleFast; returns the count (0 = untouched).
int rewriteGridSampleToFast(std::vector<uint8_t>& model);

}  // namespace zu
