// Paste kernels: the unsharp passes and the Lanczos-4 row kernel.
//
// Summation order of the 8x8 Lanczos footprint, fixed so that every path gives the same bits:
// in each source row the even taps (0, 2, 4, 6) and the odd taps (1, 3, 5, 7) are each summed in
// tap order from 0, the row value is even + odd; the rows are then summed in order from 0, each
// weighted by its vertical tap. Every product is added on its own (no fused multiply-add). The
// interior path sums the four rgbx lanes of a pixel at once (two pixels per 8-lane vector where
// the target has one); the edge path does the same tap by tap, dropping taps outside the crop.
#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compose/zu_paste_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "base/zu_simd_targets.h"
#include "compose/zu_paste_pixel.h"
#include "compose/zu_paste_simd.h"

HWY_BEFORE_NAMESPACE();
namespace zu::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Tap-by-tap colour of one pixel whose footprint crosses the crop border.
void lanczosEdge(const float* rgbx, int side, int sx, int sy, const float* wx, const float* wy, float* colour) {
  for (int c = 0; c < 3; ++c) {
    float total = 0.0f;
    for (int r = 0; r < 8; ++r) {
      const int y = sy + r;
      if (y < 0 || y >= side) continue;
      float even = 0.0f, odd = 0.0f;
      for (int j = 0; j < 8; ++j) {
        const int xx = sx + j;
        if (xx < 0 || xx >= side) continue;
        const float term = wx[j] * rgbx[(size_t(y) * side + xx) * 4 + c];
        if (j % 2 == 0)
          even = even + term;
        else
          odd = odd + term;
      }
      total = total + wy[r] * (even + odd);
    }
    colour[c] = total;
  }
}

#if HWY_TARGET != HWY_SCALAR
// Interior colour with four-lane vectors: one pixel per load, even and odd chains apart.
HWY_INLINE void lanczosInterior4(const float* rgbx, int side, int sx, int sy, const float* wx, const float* wy,
                                 float* colour) {
  const hn::FixedTag<float, 4> d;
  auto total = hn::Zero(d);
  for (int r = 0; r < 8; ++r) {
    const float* src = rgbx + (size_t(sy + r) * side + sx) * 4;
    auto even = hn::Zero(d), odd = hn::Zero(d);
    for (int j = 0; j < 8; j += 2) {
      even = hn::Add(even, hn::Mul(hn::Set(d, wx[j]), hn::LoadU(d, src + 4 * j)));
      odd = hn::Add(odd, hn::Mul(hn::Set(d, wx[j + 1]), hn::LoadU(d, src + 4 * j + 4)));
    }
    total = hn::Add(total, hn::Mul(hn::Set(d, wy[r]), hn::Add(even, odd)));
  }
  hn::Store(total, d, colour);
}
#endif

// Alpha of every mask level 0..255, each computed exactly as levelAlpha does.
struct LevelAlphaTable {
  float alpha[256];
  LevelAlphaTable() {
    for (int k = 0; k < 256; ++k) alpha[k] = paste_detail::levelAlpha(k);
  }
};

#if HWY_TARGET != HWY_SCALAR
// Blends the colour lanes (R, G, B, unused) into the three frame bytes at px, channel by channel
// as blendByte does: alpha * colour + (1 - alpha) * background, 0 below 0 and for NaN, 255 above
// 255, else truncated.
HWY_INLINE void blendPixel(float alpha, hn::Vec<hn::FixedTag<float, 4>> colour, uint8_t* px) {
  const hn::FixedTag<float, 4> d;
  const hn::RebindToSigned<decltype(d)> di;
  // The three bytes travel in one register, each lane shifting out its own byte (a stack array
  // here would be stored piecewise and reloaded whole, stalling the load).
  const int32_t packed = int32_t(px[0]) | (int32_t(px[1]) << 8) | (int32_t(px[2]) << 16);
  const auto shifts = hn::ShiftLeft<3>(hn::Iota(di, 0));
  const auto background = hn::ConvertTo(d, hn::And(hn::Shr(hn::Set(di, packed), shifts), hn::Set(di, 255)));
  const auto out = hn::Add(hn::Mul(hn::Set(d, alpha), colour), hn::Mul(hn::Set(d, 1.0f - alpha), background));
  const auto clamped = hn::IfThenElse(hn::Ge(out, hn::Zero(d)), hn::Min(out, hn::Set(d, 255.0f)), hn::Zero(d));
  HWY_ALIGN int32_t bytes[4];
  hn::Store(hn::ConvertTo(di, clamped), di, bytes);
  px[0] = uint8_t(bytes[0]);
  px[1] = uint8_t(bytes[1]);
  px[2] = uint8_t(bytes[2]);
}
#endif

void PasteLanczos8RowImpl(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTable,
                          const float* bilinearTable, const int* A, const int* B, int X0, int Y0, int x0,
                          int x1, uint8_t* frameRow) {
  static const LevelAlphaTable levels;
  HWY_ALIGN float colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#if HWY_TARGET != HWY_SCALAR
  const hn::FixedTag<float, 4> d4;
  const hn::CappedTag<float, 8> d8;
  const bool wide = hn::Lanes(d8) == 8;
  // Tap pairs of every phase spread over eight lanes: {w0 x4, w1 x4}, {w2 x4, w3 x4}, ...
  HWY_ALIGN float pairs[32 * 32];
  if (wide)
    for (int p = 0; p < 32; ++p)
      for (int j = 0; j < 8; ++j) hn::Store(hn::Set(d4, lanczosTable[p * 8 + j]), d4, pairs + p * 32 + 4 * j);
#endif
  for (int x = x0; x <= x1; ++x) {
    const int X = X0 + A[x - x0];
    const int Y = Y0 + B[x - x0];
    const int ix = X >> 10;
    const int iy = Y >> 10;
    if (ix < -1 || ix > side - 1 || iy < -1 || iy > side - 1) continue;
    const int fx = (X >> 5) & 31;
    const int fy = (Y >> 5) & 31;
    const int level = paste_detail::maskLevel(mask, side, ix, iy, bilinearTable + 2 * fx, bilinearTable + 2 * fy);
    if (level <= 0) continue;
    const float alpha = level < 256 ? levels.alpha[level] : paste_detail::levelAlpha(level);
    const float* wx = lanczosTable + 8 * fx;
    const float* wy = lanczosTable + 8 * fy;
    const int sx = ix - 3;
    const int sy = iy - 3;
    uint8_t* px = frameRow + size_t(x) * 3;
#if HWY_TARGET != HWY_SCALAR
    const bool inside = sx >= 0 && ix + 4 < side && sy >= 0 && iy + 4 < side;
    if (inside && wide) {
      const hn::Half<decltype(d8)> dh;
      const float* pw = pairs + fx * 32;
      const auto w01 = hn::Load(d8, pw), w23 = hn::Load(d8, pw + 8), w45 = hn::Load(d8, pw + 16),
                 w67 = hn::Load(d8, pw + 24);
      auto total = hn::Zero(dh);
      for (int r = 0; r < 8; ++r) {
        const float* src = rgbx + (size_t(sy + r) * side + sx) * 4;
        auto chains = hn::Mul(w01, hn::LoadU(d8, src));  // lanes 0-3 even chain, 4-7 odd chain
        chains = hn::Add(chains, hn::Mul(w23, hn::LoadU(d8, src + 8)));
        chains = hn::Add(chains, hn::Mul(w45, hn::LoadU(d8, src + 16)));
        chains = hn::Add(chains, hn::Mul(w67, hn::LoadU(d8, src + 24)));
        const auto row = hn::Add(hn::LowerHalf(dh, chains), hn::UpperHalf(dh, chains));
        total = hn::Add(total, hn::Mul(hn::Set(dh, wy[r]), row));
      }
      hn::Store(total, dh, colour);
    } else if (inside) {
      lanczosInterior4(rgbx, side, sx, sy, wx, wy, colour);
    } else {
      lanczosEdge(rgbx, side, sx, sy, wx, wy, colour);
    }
    blendPixel(alpha, hn::Load(d4, colour), px);
#else
    lanczosEdge(rgbx, side, sx, sy, wx, wy, colour);
    for (int c = 0; c < 3; ++c) px[c] = paste_detail::blendByte(alpha, colour[c], px[c]);
#endif
  }
}

void PasteGaussRowImpl(const float* in, float* out, size_t begin, size_t end, const float* g, int taps) {
  size_t i = begin;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  for (; i + N <= end; i += N) {
    auto acc = hn::Zero(d);
    for (int k = 0; k < taps; ++k) acc = hn::Add(acc, hn::Mul(hn::Set(d, g[k]), hn::LoadU(d, in + i + k)));
    hn::StoreU(acc, d, out + i);
  }
#endif
  for (; i < end; ++i) {
    float acc = 0.0f;
    for (int k = 0; k < taps; ++k) acc = acc + g[k] * in[i + k];
    out[i] = acc;
  }
}

inline float unsharpClamp(float v) { return !(v > 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v); }

void PasteGaussColumnCombineImpl(const float* scratch, size_t stride, const float* g, int taps, int side, float gain,
                                 float amount, float* row) {
  int x = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> d;
  const int N = int(hn::Lanes(d));
  const auto vGain = hn::Set(d, gain), vAmount = hn::Set(d, amount), zero = hn::Zero(d), top = hn::Set(d, 255.0f);
  for (; x + N <= side; x += N) {
    auto blur = hn::Zero(d);
    for (int k = 0; k < taps; ++k) blur = hn::Add(blur, hn::Mul(hn::Set(d, g[k]), hn::LoadU(d, scratch + k * stride + x)));
    const auto v = hn::Sub(hn::Mul(vGain, hn::LoadU(d, row + x)), hn::Mul(vAmount, blur));
    hn::StoreU(hn::IfThenElse(hn::Gt(v, zero), hn::Min(v, top), zero), d, row + x);
  }
#endif
  for (; x < side; ++x) {
    float blur = 0.0f;
    for (int k = 0; k < taps; ++k) blur = blur + g[k] * scratch[k * stride + x];
    row[x] = unsharpClamp(gain * row[x] - amount * blur);
  }
}

const char* PasteTargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zu::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::simd {

HWY_EXPORT(PasteLanczos8RowImpl);
HWY_EXPORT(PasteGaussRowImpl);
HWY_EXPORT(PasteGaussColumnCombineImpl);
HWY_EXPORT(PasteTargetName);

namespace {
const char* pasteTarget() { return HWY_DYNAMIC_DISPATCH(PasteTargetName)(); }
const FamilyRegistration kPasteFamily("paste", &pasteTarget);
}  // namespace

void pasteGaussRow(const float* in, float* out, size_t begin, size_t end, const float* g, int taps) {
  HWY_DYNAMIC_DISPATCH(PasteGaussRowImpl)(in, out, begin, end, g, taps);
}

void pasteGaussColumnCombine(const float* scratch, size_t stride, const float* g, int taps, int side, float gain,
                             float amount, float* row) {
  HWY_DYNAMIC_DISPATCH(PasteGaussColumnCombineImpl)(scratch, stride, g, taps, side, gain, amount, row);
}

void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTable,
                      const float* bilinearTable, const int* A, const int* B, int X0, int Y0, int x0, int x1,
                      uint8_t* frameRow) {
  HWY_DYNAMIC_DISPATCH(PasteLanczos8RowImpl)
  (rgbx, side, mask, lanczosTable, bilinearTable, A, B, X0, Y0, x0, x1, frameRow);
}

}  // namespace zu::simd
#endif  // HWY_ONCE
