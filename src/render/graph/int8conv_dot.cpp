// Int8 dot products of the convolution's inner loop, compiled per SIMD target and chosen at run
// time. Every body gives the exact integer sums of the scalar reference below:
//  - AVX-512 VNNI: vpdpbusd multiplies the unsigned input bytes by the signed weights directly;
//  - AArch64 SVE, and NEON with the dot-product extension: sdot multiplies signed bytes, so an
//    input byte q enters as q - 128 (q ^ 0x80) and 128 x the channel's weight sum is added back;
//  - elsewhere: weight bytes widened to 16 bits, multiplied by the input bytes in pairs into
//    32-bit sums (vpmaddwd, smlal); one-lane targets keep the reference loop.
// Integer sums are exact in any order, so every body equals the reference bit for bit.
#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/graph/int8conv_dot.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/zu_simd_caps-inl.h"
#include "base/zu_simd_targets.h"
#include "render/graph/int8conv_vnni.h"

#if HWY_ARCH_ARM_A64
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1 << 20)
#endif
#endif

#ifndef ZU_INT8_DOT_ONCE
#define ZU_INT8_DOT_ONCE
namespace zu::int8dot {

// The four input bytes at p as one 32-bit lane.
inline uint32_t fourBytes(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Input bytes q as signed bytes q - 128, four at a time.
constexpr uint32_t kFlipToSigned = 0x80808080u;

// The reference: products and sums in int32, tap by tap, four bytes at a time.
void dotScalar(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, int mp, int32_t* acc) {
  std::fill(acc, acc + mp, 0);
  const int8_t* b = packed;
  for (int t = 0; t < ntaps; ++t)
    for (int q = 0; q < q4; ++q, b += size_t(mp) * 4) {
      const uint8_t* a = taps[t] + 4 * q;
      for (int m = 0; m < mp; ++m) {
        const int8_t* bm = b + 4 * m;
        acc[m] += int32_t(a[0]) * bm[0] + int32_t(a[1]) * bm[1] + int32_t(a[2]) * bm[2] + int32_t(a[3]) * bm[3];
      }
    }
}

}  // namespace zu::int8dot
#endif

HWY_BEFORE_NAMESPACE();
namespace zu::int8dot::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// "<target> <instruction>", e.g. "AVX3_DL vpdpbusd" or "NEON sdot".
std::string Named(const char* instruction) { return std::string(hwy::TargetName(HWY_TARGET)) + " " + instruction; }

#if ZU_SIMD_DOT_U8I8
// The target's own attributes name avxvnni only; vpdpbusd on 512-bit registers needs this too.
#define ZU_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

// P positions (1 or 4) x NB blocks of 16 channels starting at channel m0; each weight vector
// is loaded once for all positions.
template <int P, int NB>
ZU_VNNI inline void DotBlock(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, int mp, int m0,
                             int32_t* acc) {
  const size_t rowBytes = size_t(mp) * 4;
  __m512i a[P][NB];
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < NB; ++k) a[p][k] = _mm512_setzero_si512();
  const int8_t* b = packed + size_t(m0) * 4;
  for (int t = 0; t < ntaps; ++t) {
    for (int q = 0; q < q4; ++q, b += rowBytes) {
      __m512i wv[NB];
      for (int k = 0; k < NB; ++k) wv[k] = _mm512_loadu_si512(b + 64 * k);
      for (int p = 0; p < P; ++p) {
        const __m512i x = _mm512_set1_epi32(int32_t(fourBytes(taps[size_t(p) * ntaps + t] + 4 * q)));
        for (int k = 0; k < NB; ++k) a[p][k] = _mm512_dpbusd_epi32(a[p][k], x, wv[k]);
      }
    }
  }
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < NB; ++k) _mm512_storeu_si512(acc + size_t(p) * mp + m0 + 16 * k, a[p][k]);
}

template <int P>
ZU_VNNI void Dot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t*, int mp,
                 int32_t* acc) {
  int m0 = 0;
  for (; m0 + 64 <= mp; m0 += 64) DotBlock<P, 4>(taps, ntaps, q4, packed, mp, m0, acc);
  for (; m0 < mp; m0 += 16) DotBlock<P, 1>(taps, ntaps, q4, packed, mp, m0, acc);
}

const char* Body() {
  static const std::string name = Named("vpdpbusd");
  return name.c_str();
}
#undef ZU_VNNI

#elif ZU_SIMD_DOT_SVE
// One vector of channels from m0 (the last one partial under a predicate) for P positions.
template <int P>
HWY_INLINE void DotBlock(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums,
                         int mp, int m0, int32_t* acc) {
  const hn::ScalableTag<int32_t> di;
  const hn::Repartition<int8_t, decltype(di)> d8;
  const size_t count = std::min(hn::Lanes(di), size_t(mp - m0));
  const auto lanes32 = hn::FirstN(di, count);
  const auto lanes8 = hn::FirstN(d8, 4 * count);
  const size_t rowBytes = size_t(mp) * 4;
  auto a0 = hn::Zero(di), a1 = hn::Zero(di), a2 = hn::Zero(di), a3 = hn::Zero(di);
  const int8_t* b = packed + size_t(m0) * 4;
  for (int t = 0; t < ntaps; ++t) {
    for (int q = 0; q < q4; ++q, b += rowBytes) {
      const auto w = hn::MaskedLoad(lanes8, d8, b);
      const auto x = [&](int p) {
        return hn::BitCast(d8, hn::Set(di, int32_t(fourBytes(taps[size_t(p) * ntaps + t] + 4 * q) ^ kFlipToSigned)));
      };
      a0 = svdot_s32(a0, x(0), w);
      if constexpr (P == 4) {
        a1 = svdot_s32(a1, x(1), w);
        a2 = svdot_s32(a2, x(2), w);
        a3 = svdot_s32(a3, x(3), w);
      }
    }
  }
  const auto restore = hn::ShiftLeft<7>(hn::MaskedLoad(lanes32, di, sums + m0));
  hn::BlendedStore(hn::Add(a0, restore), lanes32, di, acc + m0);
  if constexpr (P == 4) {
    hn::BlendedStore(hn::Add(a1, restore), lanes32, di, acc + size_t(mp) + m0);
    hn::BlendedStore(hn::Add(a2, restore), lanes32, di, acc + 2 * size_t(mp) + m0);
    hn::BlendedStore(hn::Add(a3, restore), lanes32, di, acc + 3 * size_t(mp) + m0);
  }
}

template <int P>
void Dot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
         int32_t* acc) {
  const hn::ScalableTag<int32_t> di;
  for (int m0 = 0; m0 < mp; m0 += int(hn::Lanes(di))) DotBlock<P>(taps, ntaps, q4, packed, sums, mp, m0, acc);
}

const char* Body() {
  static const std::string name = Named("sdot");
  return name.c_str();
}
#endif

#if !ZU_SIMD_DOT_U8I8 && !ZU_SIMD_DOT_SVE && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
// Weight bytes widened to 16 bits and multiplied by the input bytes in pairs into 32-bit sums
// (Highway's ReorderWidenMulAccumulate: vpmaddwd on x86, smlal on NEON). One vector of 32-bit
// lanes covers L channels: the low and high halves of their 4L weight bytes each give L pair
// sums, lanes 2c and 2c + 1 holding bytes (0, 1) and (2, 3) of channel c; the two are added
// once at the end.
template <int P>
HWY_INLINE void WideningBlock(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, int mp, int m0,
                              int32_t* acc) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const hn::Rebind<int8_t, decltype(d16)> d8;
  const hn::Repartition<uint64_t, decltype(d32)> d64;
  const size_t half = hn::Lanes(d16);  // weight bytes per half: L / 2 channels
  const size_t rowBytes = size_t(mp) * 4;
  // Accumulator pairs (sum0, sum1) of the low and high channel halves, per position.
  auto lo0 = hn::Zero(d32), lo1 = hn::Zero(d32), hi0 = hn::Zero(d32), hi1 = hn::Zero(d32);
  auto lo2 = hn::Zero(d32), lo3 = hn::Zero(d32), hi2 = hn::Zero(d32), hi3 = hn::Zero(d32);
  auto lo4 = hn::Zero(d32), lo5 = hn::Zero(d32), hi4 = hn::Zero(d32), hi5 = hn::Zero(d32);
  auto lo6 = hn::Zero(d32), lo7 = hn::Zero(d32), hi6 = hn::Zero(d32), hi7 = hn::Zero(d32);
  const int8_t* b = packed + size_t(m0) * 4;
  for (int t = 0; t < ntaps; ++t) {
    for (int q = 0; q < q4; ++q, b += rowBytes) {
      const auto wLo = hn::PromoteTo(d16, hn::LoadU(d8, b));
      const auto wHi = hn::PromoteTo(d16, hn::LoadU(d8, b + half));
      // The four input bytes as 16-bit lanes x0 x1 x2 x3, repeated.
      const auto x = [&](int p) {
        const uint8_t* v = taps[size_t(p) * ntaps + t] + 4 * q;
        const uint64_t four = uint64_t(v[0]) | uint64_t(v[1]) << 16 | uint64_t(v[2]) << 32 | uint64_t(v[3]) << 48;
        return hn::BitCast(d16, hn::Set(d64, four));
      };
      const auto x0 = x(0);
      lo0 = hn::ReorderWidenMulAccumulate(d32, wLo, x0, lo0, lo1);
      hi0 = hn::ReorderWidenMulAccumulate(d32, wHi, x0, hi0, hi1);
      if constexpr (P == 4) {
        const auto x1 = x(1), x2 = x(2), x3 = x(3);
        lo2 = hn::ReorderWidenMulAccumulate(d32, wLo, x1, lo2, lo3);
        hi2 = hn::ReorderWidenMulAccumulate(d32, wHi, x1, hi2, hi3);
        lo4 = hn::ReorderWidenMulAccumulate(d32, wLo, x2, lo4, lo5);
        hi4 = hn::ReorderWidenMulAccumulate(d32, wHi, x2, hi4, hi5);
        lo6 = hn::ReorderWidenMulAccumulate(d32, wLo, x3, lo6, lo7);
        hi6 = hn::ReorderWidenMulAccumulate(d32, wHi, x3, hi6, hi7);
      }
    }
  }
  const auto channels = [&](hn::Vec<decltype(d32)> l0, hn::Vec<decltype(d32)> l1, hn::Vec<decltype(d32)> h0,
                            hn::Vec<decltype(d32)> h1) {
    const auto lo = hn::RearrangeToOddPlusEven(l0, l1);
    const auto hi = hn::RearrangeToOddPlusEven(h0, h1);
    return hn::Add(hn::ConcatEven(d32, hi, lo), hn::ConcatOdd(d32, hi, lo));
  };
  hn::StoreU(channels(lo0, lo1, hi0, hi1), d32, acc + m0);
  if constexpr (P == 4) {
    hn::StoreU(channels(lo2, lo3, hi2, hi3), d32, acc + size_t(mp) + m0);
    hn::StoreU(channels(lo4, lo5, hi4, hi5), d32, acc + 2 * size_t(mp) + m0);
    hn::StoreU(channels(lo6, lo7, hi6, hi7), d32, acc + 3 * size_t(mp) + m0);
  }
}

// mp is a multiple of 16, and of the lane count of every fixed-width target.
template <int P>
void Widening(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, int mp, int32_t* acc) {
  const hn::ScalableTag<int32_t> di;
  for (int m0 = 0; m0 < mp; m0 += int(hn::Lanes(di))) WideningBlock<P>(taps, ntaps, q4, packed, mp, m0, acc);
}
#endif

#if ZU_SIMD_NEON_A64
bool HasNeonDot() {
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
  return has;
}

// 16 channels (four vectors) from m0 for P positions with the NEON sdot (the extension is named
// with the architecture level whose intrinsics declare it).
template <int P>
__attribute__((target("arch=armv8.2-a+dotprod"))) void NeonDotBlock(const uint8_t* const* taps, int ntaps, int q4,
                                                                    const int8_t* packed, const int32_t* sums,
                                                                    int mp, int m0, int32_t* acc) {
  const size_t rowBytes = size_t(mp) * 4;
  int32x4_t a[P][4];
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < 4; ++k) a[p][k] = vdupq_n_s32(0);
  const int8_t* b = packed + size_t(m0) * 4;
  for (int t = 0; t < ntaps; ++t) {
    for (int q = 0; q < q4; ++q, b += rowBytes) {
      int8x16_t w[4];
      for (int k = 0; k < 4; ++k) w[k] = vld1q_s8(b + 16 * k);
      for (int p = 0; p < P; ++p) {
        const int8x16_t x =
            vreinterpretq_s8_u32(vdupq_n_u32(fourBytes(taps[size_t(p) * ntaps + t] + 4 * q) ^ kFlipToSigned));
        for (int k = 0; k < 4; ++k) a[p][k] = vdotq_s32(a[p][k], x, w[k]);
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    const int32x4_t restore = vshlq_n_s32(vld1q_s32(sums + m0 + 4 * k), 7);
    for (int p = 0; p < P; ++p) vst1q_s32(acc + size_t(p) * mp + m0 + 4 * k, vaddq_s32(a[p][k], restore));
  }
}

template <int P>
void Dot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
         int32_t* acc) {
  if (!HasNeonDot()) return Widening<P>(taps, ntaps, q4, packed, mp, acc);
  for (int m0 = 0; m0 < mp; m0 += 16) NeonDotBlock<P>(taps, ntaps, q4, packed, sums, mp, m0, acc);
}

const char* Body() {
  static const std::string withDot = Named("sdot"), without = Named("widening");
  return HasNeonDot() ? withDot.c_str() : without.c_str();
}

#elif HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
// One-lane or emulated vectors gain nothing over the reference loop, which the compiler
// vectorises for the baseline instruction set.
template <int P>
void Dot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t*, int mp, int32_t* acc) {
  for (int p = 0; p < P; ++p) dotScalar(taps + size_t(p) * ntaps, ntaps, q4, packed, mp, acc + size_t(p) * mp);
}

const char* Body() {
  static const std::string name = Named("reference loop");
  return name.c_str();
}

#elif !ZU_SIMD_DOT_U8I8 && !ZU_SIMD_DOT_SVE
template <int P>
void Dot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t*, int mp, int32_t* acc) {
  Widening<P>(taps, ntaps, q4, packed, mp, acc);
}

const char* Body() {
  static const std::string name = Named("widening");
  return name.c_str();
}
#endif

void DotTaps(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
             int32_t* acc) {
  Dot<1>(taps, ntaps, q4, packed, sums, mp, acc);
}

void DotTaps4(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
              int32_t* acc) {
  Dot<4>(taps, ntaps, q4, packed, sums, mp, acc);
}

}  // namespace zu::int8dot::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu {

namespace int8dot {

HWY_EXPORT(DotTaps);
HWY_EXPORT(DotTaps4);
HWY_EXPORT(Body);

void dispatchDot(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                 int32_t* acc) {
  HWY_DYNAMIC_DISPATCH(DotTaps)(taps, ntaps, q4, packed, sums, mp, acc);
}

void dispatchDot4(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                  int32_t* acc) {
  HWY_DYNAMIC_DISPATCH(DotTaps4)(taps, ntaps, q4, packed, sums, mp, acc);
}

const char* dispatchedBody() { return HWY_DYNAMIC_DISPATCH(Body)(); }

const simd::FamilyRegistration kInt8Family("int8", &dispatchedBody);

}  // namespace int8dot

void int8DotTaps(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                 int32_t* acc, bool vectorised) {
  if (vectorised)
    int8dot::dispatchDot(taps, ntaps, q4, packed, sums, mp, acc);
  else
    int8dot::dotScalar(taps, ntaps, q4, packed, mp, acc);
}

void int8DotTaps4(const uint8_t* const* taps, int ntaps, int q4, const int8_t* packed, const int32_t* sums, int mp,
                  int32_t* acc, bool vectorised) {
  if (vectorised) {
    int8dot::dispatchDot4(taps, ntaps, q4, packed, sums, mp, acc);
    return;
  }
  for (int p = 0; p < 4; ++p)
    int8dot::dotScalar(taps + size_t(p) * ntaps, ntaps, q4, packed, mp, acc + size_t(p) * mp);
}

const char* int8ConvBody() { return int8dot::dispatchedBody(); }

}  // namespace zu
#endif  // HWY_ONCE
