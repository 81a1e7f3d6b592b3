// WarpDirector: the source cone, its GridSample and the recombination computed as one node,
// plus the finder and the load-time rewrite that puts that node into the director graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/graph/zu_onnx_wire.h"

namespace zu {

struct WarpBlock {
  std::string source;  // the Concat output that the GridSample warps (the cone's tip)
  std::string grid;    // the GridSample's second input
  std::string exit;    // the one tensor the recombination hands to the rest of the graph
  int64_t nodes = 0;   // GridSample, its Slices and the recombination
};

using WdNode = GsNodeInfo;

// Returns the block's node count, or 0 with a reason.
int64_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& reason);

// Replaces the block and its source cone by one WarpDirector node; returns the number of nodes
// removed, or 0 with a reason (model untouched).
int64_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason);

// Kernel passes over rows [y0, y1) of one batch item. p: [3,H,W]; planes: H*W*12 floats
// (pixel-interleaved value, Dxx, Dyy, Dxxyy per channel); grid: [H,W,2]; out: [3,H,W].
void warpDirectorPlanesBand(const float* p, float* planes, int W, int H, int y0, int y1);
void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1);

// One-pass form: forms each needed plane record on the fly, no buffer.
void warpDirectorBand(const float* p, const float* grid, float* out, int W, int H, int y0, int y1);
void warpDirector(const float* p, const float* grid, float* out, int W, int H);

// Name of the kernel body in use.
const char* warpBody();

}  // namespace zu
