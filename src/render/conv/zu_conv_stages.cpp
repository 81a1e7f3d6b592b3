// Stages of the m4b network between its convolutions.
#include "render/conv/zu_conv_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/zu_half.h"
#include "base/zu_simd.h"

namespace zu::conv {
namespace {

// Every half's float value, so the gathers of these stages read a table instead of converting.
const float* halfTable() {
  // Built once, on the first call, and shared after that. The 65536 entries cover every uint16_t,
  // so a half's bits index the table without a range check.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (uint32_t h = 0; h < 65536; ++h) t[h] = half::toFloat(uint16_t(h));
    return t;
  }();
  return table.data();
}

float h2f(uint16_t h) { return halfTable()[h]; }
// A float row rounded to halves with the library's vector converter.
void storeRow(const float* row, uint16_t* out, size_t n) { simd::f32ToF16(row, out, n); }

}  // namespace

void pooledInto(const uint16_t* pooled, Planes& x) {
  // pooled is packed by channel, row and column, so channel 2, row 3 starts at (2 * 32 + 3) * 32 =
  // 2144. Rows are copied one at a time because x spaces its rows and planes by its own geometry.
  for (int c = 0; c < 64; ++c)
    for (int y = 0; y < 32; ++y) std::memcpy(&x.at(c, y, 0), pooled + (size_t(c) * 32 + y) * 32, 32 * sizeof(uint16_t));
}

void keypointHeat(const float* grid32, const float* ks, const float* kd, Planes& x, int y0, int y1) {
  // The heat planes start at 64, right after the 64 planes that pooledInto fills, so neither call
  // overwrites the other's planes.
  keypointHeatRows(grid32, ks, kd, kKeypoints, y0, y1, &x.at(64, 0, 0), x.geo.plane, x.geo.stride);
}

void maxPool2(const Planes& in, int inChannel, int channels, Planes& out, int outChannel) {
  // The size passed is the output's, while upsample2 passes the input's: each loop counts the 2 x
  // 2 blocks of the larger plane.
  for (int k = 0; k < channels; ++k)
    maxPool2Plane(in.row(inChannel + k, 0), in.geo.stride, &out.at(outChannel + k, 0, 0), out.geo.stride, out.h, out.w);
}

void upsample2(const Planes& in, int inChannel, int channels, Planes& out, int outChannel) {
  for (int k = 0; k < channels; ++k)
    upsample2Plane(in.row(inChannel + k, 0), in.geo.stride, &out.at(outChannel + k, 0, 0), out.geo.stride, in.h, in.w);
}

void maskGrid(const Planes& maskOcc, const float* grid64, const float* ks, const float* kd, float* gridX, float* gridY,
              float* occ, int y0, int y1) {
  float dispX[kMaskChannels] = {0.0f}, dispY[kMaskChannels] = {0.0f};
  for (int k = 0; k < kKeypoints; ++k) {
    // Keypoints lie three floats apart, and only the first two enter the displacement. Slot 0
    // keeps its initial zero, so that mask channel pulls a pixel towards its own grid position.
    dispX[k + 1] = ks[k * 3] - kd[k * 3];
    dispY[k + 1] = ks[k * 3 + 1] - kd[k * 3 + 1];
  }
  maskGridRows(maskOcc.row(0, 0), maskOcc.geo.plane, maskOcc.geo.stride, dispX, dispY, grid64, y0, y1, gridX, gridY);
  // A plane value of 0 gives 0.5. For a strongly negative value exp overflows to infinity and the
  // quotient becomes 0, not NaN.
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < 64; ++x) occ[y * 64 + x] = 1.0f / (1.0f + std::exp(-h2f(maskOcc.at(kMaskChannels, y, x))));
}

void basisWeights(const Planes& e2, const std::vector<float>& w1, const std::vector<float>& b1,
                  const std::vector<float>& w2, const std::vector<float>& b2, float* w64, std::vector<float>& mean,
                  std::vector<float>& h) {
  const int in = e2.channels, hidden = int(b1.size()), out = int(b2.size());
  // Each entry of mean and h is assigned before it is read, so values left by an earlier call do
  // no harm.
  mean.resize(size_t(in));
  h.resize(size_t(hidden));
  for (int c = 0; c < in; ++c) {
    float s = 0.0f;
    for (int y = 0; y < e2.h; ++y)
      for (int x = 0; x < e2.w; ++x) s += h2f(e2.at(c, y, x));
    mean[size_t(c)] = s / float(e2.h * e2.w);
  }
  for (int j = 0; j < hidden; ++j) {
    float s = b1[size_t(j)];
    // w1 is stored by hidden unit: unit j owns the in consecutive weights from j * in. w2 is laid
    // out the same way, with hidden weights per output.
    for (int c = 0; c < in; ++c) s += w1[size_t(j) * in + c] * mean[size_t(c)];
    // With s as the first argument, std::max returns a NaN unchanged, so a bad input stays visible
    // in the weights.
    h[size_t(j)] = std::max(s, 0.0f);
  }
  for (int j = 0; j < out; ++j) {
    float s = b2[size_t(j)];
    for (int c = 0; c < hidden; ++c) s += w2[size_t(j) * hidden + c] * h[size_t(c)];
    w64[j] = s;
  }
}

void correctionInputRows(const uint16_t* warped, const uint16_t* basisImage, const uint16_t* occ512, int y0, int y1,
                         Planes& in) {
  // The mean of each 2 x 2 block of a 512-wide plane, from two rows widened to floats.
  float top[kCrop], bottom[kCrop], row[256];
  // Output row 3 reads plane rows 6 and 7, and its column 5 averages columns 10 and 11 of both.
  // The result lands in the shared row buffer, so it must be stored before the next call.
  auto meanRow = [&](const uint16_t* plane, int y) {
    simd::f16ToF32(plane + size_t(2 * y) * kCrop, top, kCrop);
    simd::f16ToF32(plane + size_t(2 * y + 1) * kCrop, bottom, kCrop);
    for (int x = 0; x < 256; ++x) row[x] = (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1]) / 4.0f;
  };
  // Channels 0-2 the means of the warped image, 3-5 the basis image, 6 the mean of the occlusion.
  uint16_t means[4][256];
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 3; ++c) {
      meanRow(warped + size_t(c) * kPlane512, y);
      storeRow(row, means[c], 256);
    }
    meanRow(occ512, y);
    storeRow(row, means[3], 256);
    const auto basis = [&](int c) { return basisImage + (size_t(c) * 256 + y) * 256; };
    // Channels go in two at a time: the second pair joins the last colour mean to the first basis
    // channel, and the last pair has no partner for the occlusion mean.
    in.storeRow(0, y, means[0], means[1]);
    in.storeRow(1, y, means[2], basis(0));
    in.storeRow(2, y, basis(1), basis(2));
    in.storeRow(3, y, means[3], nullptr);
  }
}

void refinedRows(const uint16_t* occ512, const uint16_t* warped, const Planes& corr2, int y0, int y1,
                 uint16_t* refined) {
  // The correction at (c, y, x) is channel c * 4 + (y % 2) * 2 + (x % 2) of corr2 at (y / 2, x / 2).
  float occ[kCrop], warp[kCrop], even[256], odd[256], row[kCrop];
  for (int y = y0; y < y1; ++y) {
    simd::f16ToF32(occ512 + size_t(y) * kCrop, occ, kCrop);
    for (int c = 0; c < 3; ++c) {
      const size_t base = size_t(c) * kPlane512 + size_t(y) * kCrop;
      simd::f16ToF32(warped + base, warp, kCrop);
      // For c = 1 and y = 5 this is 4 + 2 = 6: row 2 of channel 6 supplies the even columns and
      // row 2 of channel 7 the odd ones.
      const int first = c * 4 + (y % 2) * 2;
      simd::f16ToF32(corr2.row(first, y / 2), even, 256);
      simd::f16ToF32(corr2.row(first + 1, y / 2), odd, 256);
      for (int x = 0; x < 256; ++x) {
        row[2 * x] = occ[2 * x] * warp[2 * x] + even[x];
        row[2 * x + 1] = occ[2 * x + 1] * warp[2 * x + 1] + odd[x];
      }
      storeRow(row, refined + base, kCrop);
    }
  }
}

void tileInputRows(const uint16_t* refined, const uint16_t* warped, const uint16_t* occ512, int t, int y0, int y1,
                   Planes& in) {
  // Channels 0-2 the refined image, 3-5 the warped one, 6 the occlusion.
  const int ty = tileY(t), tx = tileX(t);
  for (int y = y0; y < y1; ++y) {
    // Offset of the tile's row within one crop plane: tile 4 at y = 10 starts at 266 * 512 + 152 =
    // 136344. The refined rows under the tile must already be written by refinedRows.
    const size_t row = size_t(ty + y) * kCrop + tx;
    const auto plane = [row](const uint16_t* planes, int c) { return planes + size_t(c) * kPlane512 + row; };
    in.storeRow(0, y, plane(refined, 0), plane(refined, 1));
    in.storeRow(1, y, plane(refined, 2), plane(warped, 0));
    in.storeRow(2, y, plane(warped, 1), plane(warped, 2));
    in.storeRow(3, y, occ512 + row, nullptr);
  }
}

// In numbers, 2 * 152 + 208 = 512 and the overlap is 208 - 152 = 56 columns, so no column lies in
// three tiles. featherAccumulateRows relies on this for its single shared count.
static_assert(2 * kTileStep + kTileW == kCrop && 2 * kTileH == kCrop && kTileW - kTileStep < kTileStep,
              "the six tiles cover the crop, each overlapping only the tile before it in its row");
void featherAccumulateRows(const Planes& tileOut, const float* feather, int t, int y0, int y1, float* acc) {
  const int ty = tileY(t), tx = tileX(t);
  // Tile 1 covers columns 152 to 359: it adds to 152 to 207 and overwrites 208 to 359. Running
  // tile 0 after it would erase its share of the overlap, because tile 0 assigns all its columns.
  const int shared = t % 3 == 0 ? 0 : kTileW - kTileStep;  // columns the tile before it covered
  float row[kTileW];
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y) {
      simd::f16ToF32(tileOut.row(c, y), row, kTileW);
      float* into = acc + size_t(c) * kPlane512 + size_t(ty + y) * kCrop + tx;
      const float* weight = feather + y * kTileW;
      for (int x = 0; x < shared; ++x) into[x] += row[x] * weight[x];
      // +0 added as to a cleared sum, so a product of -0 still ends as +0
      for (int x = shared; x < kTileW; ++x) into[x] = 0.0f + row[x] * weight[x];
    }
}

void featherNorm(const float* feather, float* norm) {
  // Every tile adds here, so the plane must be cleared first. At row 0, column 160 the sum is the
  // feather at x = 160 from tile 0 plus that at x = 8 from tile 1. finalRows divides by it, so it
  // must not be zero at any pixel.
  std::fill(norm, norm + kPlane512, 0.0f);
  for (int t = 0; t < kTiles; ++t)
    for (int y = 0; y < kTileH; ++y)
      for (int x = 0; x < kTileW; ++x) norm[size_t(tileY(t) + y) * kCrop + tileX(t) + x] += feather[y * kTileW + x];
}

void finalRows(const uint16_t* refined, const float* acc, const float* norm, int y0, int y1, float* rgb) {
  float row[kCrop];
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y) {
      // norm is a single plane shared by the three colours, hence its index p without the colour
      // offset. Every tile covering these rows must have been accumulated before; the result is
      // not clamped.
      const size_t p = size_t(y) * kCrop, at = size_t(c) * kPlane512 + p;
      simd::f16ToF32(refined + at, row, kCrop);
      for (int x = 0; x < kCrop; ++x) rgb[at + x] = row[x] + acc[at + x] / norm[p + x];
    }
}

}  // namespace zu::conv
