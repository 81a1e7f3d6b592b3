// Row kernel of the paste resampler, compiled per SIMD target and chosen at run time.
#pragma once

#include <cstdint>

namespace zu::simd {

// One output row of the Lanczos-4 paste. For every column x in [x0, x1] (index x - x0 into A and
// B) the fixed-point source position is X = X0 + A[x - x0], Y = Y0 + B[x - x0] (10 fractional
// bits); ix = X >> 10, iy = Y >> 10, phases fx = (X >> 5) & 31, fy = (Y >> 5) & 31. Pixels whose
// source lies more than one pixel outside the crop, or whose bilinear mask alpha rounds to 0,
// are left alone; the others become alpha * colour + (1 - alpha) * frame, clamped to 0..255 and
// truncated. rgbx: side x side pixels of 4 floats (R, G, B, 0); mask: side x side bytes;
// lanczosTable: 32 x 8 weights; bilinearTable: 32 x 2 weights; frameRow points at column 0.
void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTable,
                      const float* bilinearTable, const int* A, const int* B, int X0, int Y0, int x0, int x1,
                      uint8_t* frameRow);

// Horizontal Gaussian pass of the unsharp mask over flat positions [begin, end):
// out[i] = sum over k = 0..taps-1, in order, of g[k] * in[i + k], starting from 0.
void pasteGaussRow(const float* in, float* out, size_t begin, size_t end, const float* g, int taps);

// Vertical Gaussian pass and unsharp combine for one crop row of `side` pixels:
// blur[x] = sum over k in order of g[k] * scratch[k * stride + x], starting from 0;
// row[x] = clamp(gain * row[x] - amount * blur[x], 0, 255), NaN giving 0.
void pasteGaussColumnCombine(const float* scratch, size_t stride, const float* g, int taps, int side, float gain,
                             float amount, float* row);

}  // namespace zu::simd
