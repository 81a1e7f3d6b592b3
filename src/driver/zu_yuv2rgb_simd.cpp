// Row conversion 4:2:0 YUV -> RGB24, compiled once per Highway target.
//
// The 32-bit formula T = 298 Y - 4640, R = (T + 409 V') >> 8 is evaluated exactly in 16-bit
// lanes by splitting off the multiples of 256 (which pass through the shift unchanged):
//   298 Y = 256 Y + 42 Y, 409 V' = 512 V' - 103 V', -208 V' = -256 V' + 48 V', 516 U' = 512 U' + 4 U'
// so  R = Y + 2V' + ((42Y - 4640 - 103V') >> 8)
//     G = Y -  V' + ((42Y - 4640 - 100U' + 48V') >> 8)
//     B = Y + 2U' + ((42Y - 4640 + 4U') >> 8)
// where every bracket stays inside [-23484, 24966] and every sum inside int16.
#include "driver/zu_yuv2rgb_simd.h"

#include <cstddef>

#include "base/zu_simd_config.h"
#include "base/zu_simd_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "driver/zu_yuv2rgb_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef ZU_YUV2RGB_SCALAR_ONCE
#define ZU_YUV2RGB_SCALAR_ONCE
namespace zu::simd::detail {

inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The reference formula for one pixel; finishes every row remainder the vectors leave.
inline void yuvPixelToRgb(int32_t Y, int32_t U, int32_t V, uint8_t* rgb) {
  const int32_t T = 298 * Y - 4640;
  U -= 128;
  V -= 128;
  rgb[0] = clampByte((T + 409 * V) >> 8);
  rgb[1] = clampByte((T - 100 * U - 208 * V) >> 8);
  rgb[2] = clampByte((T + 516 * U) >> 8);
}

}  // namespace zu::simd::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace zu::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Yuv420RowToRgb24(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u, const uint8_t* HWY_RESTRICT v,
                      int width, int chromaStep, uint8_t* HWY_RESTRICT rgb) {
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  size_t x = 0;
#if HWY_TARGET != HWY_SCALAR  // one-lane vectors cannot split a byte pair: formula only
  const hn::ScalableTag<uint8_t> d8;
  const hn::RepartitionToWide<decltype(d8)> du16;  // one lane per pixel pair
  const hn::RebindToSigned<decltype(du16)> di16;
  const hn::Rebind<uint8_t, decltype(du16)> d8half;  // one chroma byte per pixel pair
  const size_t pairs = hn::Lanes(du16);
  const size_t step = 2 * pairs;  // pixels per iteration

  const auto lowByte = hn::Set(du16, 0x00FF);
  const auto bias = hn::Set(di16, -4640);
  const auto k42 = hn::Set(di16, 42);
  const auto k103 = hn::Set(di16, 103);
  const auto k100 = hn::Set(di16, 100);
  const auto k48 = hn::Set(di16, 48);
  const auto k128 = hn::Set(di16, 128);
  const auto zero = hn::Zero(di16);
  const auto k255 = hn::Set(di16, 255);

  // Keeps every load inside the samples the caller promised: planar chroma needs
  // x / 2 + pairs <= ceil(w / 2); interleaved chroma reads one byte past the last pair's U, so
  // it stops one pair early.
  if (chromaStep == 1 || chromaStep == 2) {
    for (; x + step + (chromaStep == 2 ? 1 : 0) <= w; x += step) {
      const auto yy = hn::BitCast(du16, hn::LoadU(d8, y + x));
      const auto yEven = hn::BitCast(di16, hn::And(yy, lowByte));
      const auto yOdd = hn::BitCast(di16, hn::ShiftRight<8>(yy));
      hn::Vec<decltype(di16)> uu, vv;
      if (chromaStep == 1) {
        uu = hn::BitCast(di16, hn::PromoteTo(du16, hn::LoadU(d8half, u + x / 2)));
        vv = hn::BitCast(di16, hn::PromoteTo(du16, hn::LoadU(d8half, v + x / 2)));
      } else {
        uu = hn::BitCast(di16, hn::And(hn::BitCast(du16, hn::LoadU(d8, u + x)), lowByte));
        vv = hn::BitCast(di16, hn::And(hn::BitCast(du16, hn::LoadU(d8, v + x)), lowByte));
      }
      uu = hn::Sub(uu, k128);
      vv = hn::Sub(vv, k128);

      // Chroma terms shared by both pixels of a pair.
      const auto rFrac = hn::Sub(bias, hn::Mul(vv, k103));
      const auto gFrac = hn::Add(bias, hn::Sub(hn::Mul(vv, k48), hn::Mul(uu, k100)));
      const auto bFrac = hn::Add(bias, hn::ShiftLeft<2>(uu));
      const auto rWhole = hn::ShiftLeft<1>(vv);
      const auto gWhole = hn::Neg(vv);
      const auto bWhole = hn::ShiftLeft<1>(uu);

      auto channel = [&](const hn::Vec<decltype(di16)> yv, const hn::Vec<decltype(di16)> whole,
                         const hn::Vec<decltype(di16)> frac) {
        const auto t = hn::ShiftRight<8>(hn::Add(hn::Mul(yv, k42), frac));
        return hn::Min(hn::Max(hn::Add(hn::Add(yv, whole), t), zero), k255);
      };
      auto pack = [&](const hn::Vec<decltype(di16)> even, const hn::Vec<decltype(di16)> odd) {
        return hn::BitCast(d8, hn::Or(hn::BitCast(du16, even), hn::ShiftLeft<8>(hn::BitCast(du16, odd))));
      };
      const auto r = pack(channel(yEven, rWhole, rFrac), channel(yOdd, rWhole, rFrac));
      const auto g = pack(channel(yEven, gWhole, gFrac), channel(yOdd, gWhole, gFrac));
      const auto b = pack(channel(yEven, bWhole, bFrac), channel(yOdd, bWhole, bFrac));
      hn::StoreInterleaved3(r, g, b, d8, rgb + 3 * x);
    }
  }
#endif
  for (; x < w; ++x) {
    const size_t c = (x / 2) * static_cast<size_t>(chromaStep);
    detail::yuvPixelToRgb(y[x], u[c], v[c], rgb + 3 * x);
  }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace zu::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::simd {

HWY_EXPORT(Yuv420RowToRgb24);
HWY_EXPORT(TargetName);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, chromaStep, rgb);
}

const char* yuv420RowTarget() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

namespace {
const FamilyRegistration kYuvFamily("yuv", &yuv420RowTarget);
}  // namespace

}  // namespace zu::simd
#endif
