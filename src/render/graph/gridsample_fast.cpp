/*
 * Samples planar float images at grid positions with bilinear weights and clamped borders, and
 * edits serialized ONNX models to name a custom operator for that work. The full and band samplers
 * both end in the resized band loop, where separate row ranges write separate output, so bands can
 * be computed independently. On the model side one predicate decides which nodes qualify. The
 * rewrite applies it once to count and again while rebuilding the graph, and replaces the model
 * only after that pass is complete.
 */
#include "render/graph/gridsample_fast.h"

#include <algorithm>
#include <cmath>

#include "render/graph/zu_custom_domain.h"

namespace zu {

namespace {

// floor(v) as an index, limited to [-1, n] so that grids far outside [-1, 1] (or NaN) cannot
// overflow the integer conversion; every index outside [0, n-1] clamps to the same border.
inline int clampedFloorIndex(float flooredValue, int n) {
  // The negated test also catches NaN, for which every comparison is false; a plain less-than
  // would let it reach the integer conversion.
  if (!(flooredValue >= -1.0f)) return -1;
  if (flooredValue > float(n)) return n;
  return int(flooredValue);
}

}  // namespace

void gridsample_fast_resized_band(const float* x, const float* grid, float* out, int C, int H, int W, int outH,
                                  int outW, int y0, int y1) {
  if (W < 1 || H < 1 || outW < 1) return;
  const int yBegin = std::max(y0, 0);
  const int yEnd = std::min(outH, y1);
  const size_t plane = size_t(H) * size_t(W);
  const size_t outPlane = size_t(outH) * size_t(outW);
  for (int y = yBegin; y < yEnd; ++y) {
    for (int xo = 0; xo < outW; ++xo) {
      const size_t p = size_t(y) * size_t(outW) + size_t(xo);
      const float gx = grid[2 * p];
      const float gy = grid[2 * p + 1];
      // Grid values -1 and 1 name the outer pixel edges, not centres: with W = 4 they map to -0.5
      // and 3.5, and -0.75 hits the centre of pixel 0.
      const float fx = (gx + 1.0f) * 0.5f * float(W) - 0.5f;
      const float fy = (gy + 1.0f) * 0.5f * float(H) - 0.5f;
      const float flx = std::floor(fx);
      const float fly = std::floor(fy);
      const int ix = clampedFloorIndex(flx, W);
      const int iy = clampedFloorIndex(fly, H);
      // Taken from the unclamped floor, so a finite coordinate gives a weight from 0 up to 1. A
      // NaN or infinite one still reads inside the image but yields NaN.
      const float wx = fx - flx;
      const float wy = fy - fly;
      int xa, xb, ya, yb;
      // Both neighbours become column 0, so the weight split no longer matters. At the other
      // border, W = 4 and ix = 3 give xa = xb = 3.
      if (ix < 0) {
        xa = xb = 0;
      } else {
        xa = std::min(ix, W - 1);
        xb = std::min(ix + 1, W - 1);
      }
      if (iy < 0) {
        ya = yb = 0;
      } else {
        ya = std::min(iy, H - 1);
        yb = std::min(iy + 1, H - 1);
      }
      const float w00 = (1.0f - wx) * (1.0f - wy);
      const float w01 = wx * (1.0f - wy);
      const float w10 = wy * (1.0f - wx);
      const float w11 = wx * wy;
      const size_t o00 = size_t(ya) * W + xa, o01 = size_t(ya) * W + xb;
      const size_t o10 = size_t(yb) * W + xa, o11 = size_t(yb) * W + xb;
      const float* xc = x;
      float* oc = out + p;
      for (int c = 0; c < C; ++c, xc += plane, oc += outPlane) {
        // The products are summed in a fixed order, since regrouping float additions can change
        // the last bits.
        const float a = w00 * xc[o00];
        const float b = w01 * xc[o01];
        const float d = w10 * xc[o10];
        const float e = w11 * xc[o11];
        *oc = ((a + b) + d) + e;
      }
    }
  }
}

void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W, int y0, int y1) {
  gridsample_fast_resized_band(x, grid, out, C, H, W, H, W, y0, y1);
}

void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W) {
  gridsample_fast_band(x, grid, out, C, H, W, 0, H);
}

bool gsIsRewritableGridSample(GsSlice node) {
  if (gsFirstStr(node, 4) != "GridSample") return false;
  if (!gsIsDefaultDomain(gsNodeDomain(node))) return false;
  std::string mode, padding;
  if (!gsAttrString(gsNodeAttr(node, "mode"), mode) || (mode != "bilinear" && mode != "linear")) return false;
  if (!gsAttrString(gsNodeAttr(node, "padding_mode"), padding) || padding != "border") return false;
  const GsSlice align = gsNodeAttr(node, "align_corners");
  // An absent align_corners passes because its ONNX default is 0.
  if (!align.empty()) {
    int64_t v = 0;
    if (!gsAttrInt(align, v) || v != 0) return false;
  }
  return true;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  GsReader r(gsGraphOf(model));
  GsField f;
  while (r.next(f)) {
    // In a GraphProto, field 1 with wire type 2 is a node.
    if (f.number != 1 || f.wire != 2) continue;
    if (gsFirstStr(f.payload, 4) == "GridSampleFast" && gsNodeDomain(f.payload) == kCustomOpDomain) return true;
  }
  return false;
}

int rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const GsSlice graph = gsGraphOf(model);
  int count = 0;
  {
    GsReader r(graph);
    GsField f;
    while (r.next(f))
      if (f.number == 1 && f.wire == 2 && gsIsRewritableGridSample(f.payload)) ++count;
  }
  if (count == 0) return 0;

  std::vector<uint8_t> body;
  body.reserve(graph.n + 64 * size_t(count));
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    // Other fields are copied whole and in place, which keeps the nodes in the topological order
    // ONNX requires.
    if (!(f.number == 1 && f.wire == 2 && gsIsRewritableGridSample(f.payload))) {
      gsPutRaw(body, f.whole);
      continue;
    }
    std::vector<uint8_t> node;
    GsReader nr(f.payload);
    GsField nf;
    // Drops the operator type, attributes and domain but keeps inputs, outputs and name. The
    // attributes can go because the predicate has already pinned them to what the sampler
    // computes.
    while (nr.next(nf))
      if (nf.number != 4 && nf.number != 5 && nf.number != 7) gsPutRaw(node, nf.whole);
    gsPutStr(node, 4, "GridSampleFast");
    gsPutStr(node, 7, kCustomOpDomain);
    gsPutBytes(body, 1, node.data(), node.size());
  }
  gsReplaceGraphImporting(model, body, kCustomOpDomain);
  return count;
}

}  // namespace zu
