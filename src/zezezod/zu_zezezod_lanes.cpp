// Vector retrieval kernels, compiled per SIMD target and chosen at run time.
#include "base/zu_simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zezezod/zu_zezezod_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>

#include "base/zu_simd_caps-inl.h"
#include "base/zu_half_vectors-inl.h"

#include "base/zu_simd_targets.h"
#include "zezezod/zu_zezezod_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace zu::tessera::lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The kernels need the processor's own half conversions (round to nearest even); where Highway
// would emulate them by truncation (ZU_SIMD_NATIVE_F16 is 0) they stand aside.
bool Available() { return ZU_SIMD_NATIVE_F16 != 0; }

const char* TargetName() {
  return ZU_SIMD_NATIVE_F16 ? hwy::TargetName(HWY_TARGET) : "scalar (no native half conversion on this target)";
}

#if ZU_SIMD_NATIVE_F16
// At most one group of donors per vector, so a group is always whole vectors (wider SVE
// processors use part of each vector).
using DF = hn::CappedTag<float, kGroup>;

using simd::HWY_NAMESPACE::RoundHalf;

HWY_INLINE hn::Vec<DF> LoadHalves(DF df, const uint16_t* p) {
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::PromoteTo(df, hn::LoadU(df16, reinterpret_cast<const hwy::float16_t*>(p)));
}

// half(byte / 255) of the bytes in each lane. For each of the 256 bytes, byte * (1 / 255) rounds
// to the same half as byte / 255 (the tests run every byte through this kernel), so the product
// stands in for the slower division.
template <class V8>
HWY_INLINE hn::Vec<DF> UnitHalf(DF df, V8 bytes) {
  const hn::RebindToSigned<DF> di;
  return RoundHalf(df, hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, bytes)), hn::Set(df, 1.0f / 255.0f)));
}

HWY_INLINE hn::Vec<DF> AbsHalfDiff(DF df, hn::Vec<DF> donor, hn::Vec<DF> query) {
  return hn::Abs(RoundHalf(df, hn::Sub(donor, query)));
}
#endif

bool PooledGroupSums(const uint16_t* group, const float* query, const float* weight, size_t n, float* sums) {
#if ZU_SIMD_NATIVE_F16
  const DF df;
  const size_t lanes = hn::Lanes(df);
  if (kGroup % lanes != 0) return false;
  const auto three = hn::Set(df, 3.0f);
  const float* q0 = query;
  const float* q1 = query + n;
  const float* q2 = query + 2 * n;
  for (size_t j0 = 0; j0 < kGroup; j0 += lanes) {
    auto sum = hn::Zero(df);
    const uint16_t* a = group + j0;
    for (size_t i = 0; i < n; ++i, a += 3 * kGroup) {
      auto d = AbsHalfDiff(df, LoadHalves(df, a), hn::Set(df, q0[i]));
      d = hn::Add(d, AbsHalfDiff(df, LoadHalves(df, a + kGroup), hn::Set(df, q1[i])));
      d = hn::Add(d, AbsHalfDiff(df, LoadHalves(df, a + 2 * kGroup), hn::Set(df, q2[i])));
      const auto mean = RoundHalf(df, hn::Div(d, three));
      sum = hn::Add(sum, RoundHalf(df, hn::Mul(mean, hn::Set(df, weight[i]))));
    }
    hn::StoreU(sum, df, sums + j0);
  }
  return true;
#else
  (void)group, (void)query, (void)weight, (void)n, (void)sums;
  return false;
#endif
}

bool ExactRowTerms(const float* const query[3], const uint8_t* donor, const float* w, size_t n, float* u) {
#if ZU_SIMD_NATIVE_F16
  const DF df;
  const hn::Rebind<uint8_t, DF> d8;
  const size_t lanes = hn::Lanes(df);
  const auto three = hn::Set(df, 3.0f);
  const auto zero = hn::Zero(d8);
  // The last partial vector goes through padded copies.
  constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
  HWY_ALIGN uint8_t sTail[3 * kMaxLanes];
  HWY_ALIGN float qTail[3][kMaxLanes];
  HWY_ALIGN float wTail[kMaxLanes];
  HWY_ALIGN float uTail[kMaxLanes];
  for (size_t i = 0; i < n; i += lanes) {
    const size_t count = std::min(lanes, n - i);
    const float* q[3] = {query[0] + i, query[1] + i, query[2] + i};
    const uint8_t* s = donor ? donor + 3 * i : nullptr;
    const float* wp = w + i;
    float* out = u + i;
    if (count < lanes) {
      // Lanes past the end compute on zeros and are dropped.
      for (int c = 0; c < 3; ++c) {
        std::fill(std::copy(q[c], q[c] + count, qTail[c]), qTail[c] + lanes, 0.0f);
        q[c] = qTail[c];
      }
      if (s) std::fill(std::copy(s, s + 3 * count, sTail), sTail + 3 * lanes, uint8_t{0});
      std::fill(std::copy(wp, wp + count, wTail), wTail + lanes, 0.0f);
      s = s ? sTail : nullptr;
      wp = wTail;
      out = uTail;
    }
    hn::Vec<decltype(d8)> sr = zero, sg = zero, sb = zero;
    if (s) hn::LoadInterleaved3(d8, s, sr, sg, sb);
    auto m = AbsHalfDiff(df, UnitHalf(df, sr), hn::LoadU(df, q[0]));
    m = hn::Add(m, AbsHalfDiff(df, UnitHalf(df, sg), hn::LoadU(df, q[1])));
    m = hn::Add(m, AbsHalfDiff(df, UnitHalf(df, sb), hn::LoadU(df, q[2])));
    hn::StoreU(hn::Mul(hn::LoadU(df, wp), RoundHalf(df, hn::Div(m, three))), df, out);
    if (count < lanes) std::copy(uTail, uTail + count, u + i);
  }
  return true;
#else
  (void)query, (void)donor, (void)w, (void)n, (void)u;
  return false;
#endif
}

}  // namespace zu::tessera::lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zu::tessera::lanes {

HWY_EXPORT(Available);
HWY_EXPORT(PooledGroupSums);
HWY_EXPORT(ExactRowTerms);
HWY_EXPORT(TargetName);

namespace {
const char* lanesTarget() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }
const simd::FamilyRegistration kLanesFamily("teeth-lanes", &lanesTarget);
}  // namespace

namespace {
std::atomic<bool> standingAside{false};
}  // namespace

bool available() { return !standingAside.load() && HWY_DYNAMIC_DISPATCH(Available)(); }

void setStandAsideForTest(bool standAside) { standingAside.store(standAside); }

bool pooledGroupSums(const uint16_t* group, const float* query, const float* weight, size_t n, float* sums) {
  return HWY_DYNAMIC_DISPATCH(PooledGroupSums)(group, query, weight, n, sums);
}

bool exactRowTerms(const float* const query[3], const uint8_t* donor, const float* w, size_t n, float* u) {
  return HWY_DYNAMIC_DISPATCH(ExactRowTerms)(query, donor, w, n, u);
}

}  // namespace zu::tessera::lanes
#endif
