// The m4b network's stages between its convolutions: keypoint heat maps, pooling and upsampling,
// the mask-weighted warp grid, the basis-weight MLP, the warp of the source and the composition
// of the correction and tile outputs. Float arithmetic on half storage.
#pragma once

#include <cstdint>
#include <vector>

#include "render/conv/zu_conv_layers.h"

namespace zu::conv {

constexpr int kKeypoints = 21;
constexpr int kTileH = 256, kTileW = 208;
constexpr int kTiles = 6;
constexpr int kTileStep = 152;  // columns from one tile to the next in a row of three
// Top-left corner of tile t: rows 0 and 256, columns 0, 152 and 304.
inline int tileY(int t) { return (t / 3) * 256; }
inline int tileX(int t) { return (t % 3) * kTileStep; }

// Planes 0..63 of x: the pooled features (64 x 32 x 32 halves).
void pooledInto(const uint16_t* pooled, Planes& x);
// Rows [y0, y1) (of 32) of planes 64..84 of x: exp(-50 |p - s_k|^2) - exp(-50 |p - d_k|^2) at
// grid32's positions p.
void keypointHeat(const float* grid32, const float* ks, const float* kd, Planes& x, int y0, int y1);
// 2 x 2 maximum of `channels` planes from inChannel on, into out from outChannel on.
void maxPool2(const Planes& in, int inChannel, int channels, Planes& out, int outChannel);
// Nearest-neighbour 2x upsampling of `channels` planes from inChannel on.
void upsample2(const Planes& in, int inChannel, int channels, Planes& out, int outChannel);
// Rows [y0, y1) (of 64) of: the softmax over the 22 mask planes at each pixel, weighted sum of the
// per-channel displacements (0 for channel 0, s_k - d_k for channel k + 1) added to grid64
// (64 x 64 x 2): gridX, gridY (4096 each); and the logistic of plane 22: occ (4096).
void maskGrid(const Planes& maskOcc, const float* grid64, const float* ks, const float* kd, float* gridX, float* gridY,
              float* occ, int y0, int y1);
// w64 = W2 relu(W1 mean(e2) + b1) + b2 (mean over each 8 x 8 plane of the 192 e2 planes); mean and
// hidden are working memory, sized here (kept by the caller, so a warm call allocates nothing).
void basisWeights(const Planes& e2, const std::vector<float>& w1, const std::vector<float>& b1,
                  const std::vector<float>& w2, const std::vector<float>& b2, float* w64, std::vector<float>& mean,
                  std::vector<float>& hidden);

// Rows [y0, y1) (of 256) of the correction input: 2 x 2 means of warped and occ512, the basis
// image, and a zero plane.
void correctionInputRows(const uint16_t* warped, const uint16_t* basisImage, const uint16_t* occ512, int y0, int y1,
                         Planes& in);
// Rows [y0, y1) of refined = occ512 * warped + depth-to-space(corr2) (blocks of 2, CRD).
void refinedRows(const uint16_t* occ512, const uint16_t* warped, const Planes& corr2, int y0, int y1,
                 uint16_t* refined);
// Rows [y0, y1) of tile t's input window of [refined, warped, occ512] (plane 7 stays zero).
void tileInputRows(const uint16_t* refined, const uint16_t* warped, const uint16_t* occ512, int t, int y0, int y1,
                   Planes& in);
// Rows [y0, y1) (tile rows) of acc += feather * tile output, at tile t's place, tiles in order:
// the columns tile t shares with the tile before it in its row are added to, the rest are written
// as a cleared sum would hold them, so every pixel's sum starts with the first tile that covers it
// and acc needs no clearing between renders.
void featherAccumulateRows(const Planes& tileOut, const float* feather, int t, int y0, int y1, float* acc);
// Sum over the tiles of the feather placed at each tile.
void featherNorm(const float* feather, float* norm);
// Rows [y0, y1) of rgb = refined + acc / norm.
void finalRows(const uint16_t* refined, const float* acc, const float* norm, int y0, int y1, float* rgb);

}  // namespace zu::conv
