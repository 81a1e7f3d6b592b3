// Load-time normalisations of the director graph: student blend MatMul -> Gemm, the head's cubic
// x2 Resize -> Pad + depthwise Conv + DepthToSpace, and the lip-contour bound on the compose alpha.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zu {

// Graph input fed with the per-frame lip mask; the Min node and its output.
inline constexpr const char* kLipDeliveryInput = "lip_delivery";
inline constexpr const char* kLipMinNode = "zezezod_lipdel_min";
inline constexpr const char* kLipMinOutput = "zezezod_lipdel_alpha";

// Returns the number of "/s2/blend" MatMul nodes turned into Gemm.
int normaliseStudentBlend(std::vector<uint8_t>& model);

// The 5-tap window of one cubic phase: t = 0.75 (even outputs) or 0.25 (odd outputs).
std::array<double, 5> hcTaps(double t, double a);

// Returns 1 when the head's cubic x2 Resize was replaced, else 0 (model untouched).
int rewriteHeadCubicResize(std::vector<uint8_t>& model);

// Bounds the compose alpha by a new graph input: Min(alpha, lip_delivery). Non-zero when bound;
// canvas and batch receive the compose canvas and the batch read off the graph.
int rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas, int* batch);

}  // namespace zu
