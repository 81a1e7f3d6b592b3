// 4:2:0 YUV (BT.601 limited range) to interleaved RGB24, one row at a time, on the best SIMD
// target the processor supports.
#pragma once

#include <cstdint>

namespace zu::simd {

// Converts `width` pixels. Pixel x reads y[x], u[c] and v[c] with c = (x / 2) * chromaStep
// (1 for planar chroma rows, 2 for an interleaved UV row with v = u + 1) and writes R, G, B at
// rgb[3x .. 3x + 2]. Integer arithmetic with 8 fractional bits:
//   T = 298 Y - 4640, R = (T + 409 V') >> 8, G = (T - 100 U' - 208 V') >> 8, B = (T + 516 U') >> 8
// with U' = U - 128, V' = V - 128, each clamped to [0, 255]. Every target gives the same bytes.
void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb);

// Name of the target yuv420RowToRgb24 runs on under the current target selection.
const char* yuv420RowTarget();

}  // namespace zu::simd
