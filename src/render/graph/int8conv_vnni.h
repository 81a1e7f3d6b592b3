// Int8ConvVNNI: convolution with int8 weights on a dynamically quantised uint8 input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zu {

// Convolution geometry of one Int8ConvVNNI node (2-D, ONNX Conv conventions).
struct Int8ConvShape {
  int N = 1, C = 0, H = 0, W = 0;  // input
  int M = 0, kh = 0, kw = 0;       // weights [M, C/group, kh, kw]
  int group = 1;
  int strideH = 1, strideW = 1;
  int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  int dilH = 1, dilW = 1;
  int outH() const;
  int outW() const;
};

// Input quantisation exactly as ONNX DynamicQuantizeLinear.
struct Int8InputQuant {
  float scale = 1.0f;
  uint8_t zero = 0;
};
Int8InputQuant int8QuantParams(float xMin, float xMax);

// Weights repacked per group with the reduction ordered tap by tap, the group's input channels
// rounded up to a multiple of 4 inside each tap (zero filled): [K/4][M rounded up to 16][4]
// with K = kh * kw * Cg4. wsum is each output channel's full weight sum; packedSums holds the
// same sums per group in packed channel order ([group][Mp], zero for the padding channels).
struct Int8PackedWeights {
  int Cg = 0, Cg4 = 0, taps = 0, Kp = 0, Mg = 0, Mp = 0, group = 1;
  std::vector<int8_t> data;
  std::vector<int32_t> wsum;        // per output channel
  std::vector<int32_t> packedSums;  // per group and packed channel
};
void int8PackWeights(const int8_t* w, int M, int Cg, int kh, int kw, int group, Int8PackedWeights& out);

// acc[m] = sum over the taps t and bytes j < 4 * q4 of taps[t][j] * weight(m, t * 4 * q4 + j), for
// the mp channels of one packed group; sums[m] is the sum of all of channel m's packed weights
// (the dot-product instructions that take two signed operands need it to restore the unsigned
// input). `vectorised` runs the body dynamic dispatch picks for this processor, otherwise the
// scalar reference; both give the same integers.
void int8DotTaps(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                 int32_t* acc, bool vectorised);
// The same for four positions: taps holds 4 x ntaps pointers (position-major), acc 4 x mp sums.
void int8DotTaps4(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                  int32_t* acc, bool vectorised);
// How the dispatched body computes on this processor: the Highway target and the instruction
// ("AVX3_DL vpdpbusd", "SVE sdot", "NEON sdot", "AVX2 widening", ...).
const char* int8ConvBody();

// The whole operator on float input: quantise, accumulate, dequantise. Runs on the worker pool.
// `vectorised` as for int8DotTaps (the operator passes true).
void int8ConvForward(const float* x, const Int8ConvShape& s, const Int8PackedWeights& w, const float* wscale,
                     const float* bias, float* y, bool vectorised = true);

}  // namespace zu
