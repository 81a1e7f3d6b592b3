// Halves in vectors, for kernel files that re-include themselves through hwy/foreach_target.h:
// floats rounded to halves (nearest even, NaNs quiet with their top mantissa bits, the scalar
// reference's bits on every target) and halves widened exactly. Include after hwy/highway.h and
// base/zu_simd_caps-inl.h; it is re-evaluated for every target (the guard toggles with
// HWY_TARGET_TOGGLE, as Highway's own -inl headers do).
#if defined(ZU_HALF_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZU_HALF_VECTORS_INL_H_
#undef ZU_HALF_VECTORS_INL_H_
#else
#define ZU_HALF_VECTORS_INL_H_
#endif

HWY_BEFORE_NAMESPACE();
namespace zu::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class DF>
using VecU = hn::Vec<hn::RebindToUnsigned<DF>>;
// The halves of a float vector's lanes, one 16-bit lane each.
template <class DF>
using HalfVec = hn::Vec<hn::Rebind<uint16_t, DF>>;

// Where the processor's own half conversions are not what Highway emits (ZU_SIMD_NATIVE_F16 is
// 0), the integer forms below round to nearest even and widen instead.

// Half bits (in the low 16 bits of each lane) of v, round to nearest even, integer form.
template <class DF>
HWY_INLINE VecU<DF> HalfBitsOf(DF df, hn::Vec<DF> v) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto bits = hn::BitCast(du, v);
  const auto sign = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 0x8000u));
  const auto mag = hn::And(bits, hn::Set(du, 0x7FFFFFFFu));

  // Normal halves: rebias the exponent and round the 13 dropped bits to nearest even; a carry
  // rolls into the exponent and up to infinity.
  const auto odd = hn::And(hn::ShiftRight<13>(mag), hn::Set(du, 1u));
  const auto normal = hn::ShiftRight<13>(
      hn::Sub(hn::Add(mag, hn::Add(odd, hn::Set(du, 0xFFFu))), hn::Set(du, 112u << 23)));
  // Subnormal halves and zero: adding 0.5 leaves the value in [0.5, 1), whose float spacing is
  // the half subnormal step, so the processor's own rounding gives the half mantissa.
  const auto shiftedUp = hn::Add(hn::BitCast(df, mag), hn::Set(df, 0.5f));
  const auto subnormal = hn::Sub(hn::BitCast(du, shiftedUp), hn::Set(du, 0x3F000000u));
  const auto quietNan = hn::Or(hn::Set(du, 0x7E00u), hn::ShiftRight<13>(hn::And(mag, hn::Set(du, 0x7FFFFFu))));

  const auto magI = hn::BitCast(di, mag);
  auto r = hn::IfThenElse(hn::RebindMask(du, hn::Gt(magI, hn::Set(di, 0x7F800000))), quietNan, hn::Set(du, 0x7C00u));
  r = hn::IfThenElse(hn::RebindMask(du, hn::Lt(magI, hn::Set(di, 0x47800000))), normal, r);
  r = hn::IfThenElse(hn::RebindMask(du, hn::Lt(magI, hn::Set(di, 0x38800000))), subnormal, r);
  return hn::Or(r, sign);
}

// Exact float value of the halves in the low 16 bits of each lane.
template <class DF>
HWY_INLINE hn::Vec<DF> FloatOfHalfBits(DF df, VecU<DF> h) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)));
  const auto mag = hn::And(h, hn::Set(du, 0x7FFFu));
  const auto exp = hn::ShiftRight<10>(mag);
  const auto special = hn::Eq(exp, hn::Set(du, 31u));
  // Normal: rebias from 15 to 127; infinity and NaN: exponent 255, mantissa kept.
  const auto normal = hn::Add(hn::ShiftLeft<13>(mag), hn::IfThenElse(special, hn::Set(du, 224u << 23),
                                                                     hn::Set(du, 112u << 23)));
  // Zero and subnormal: mantissa * 2^-24, exact in float and never itself subnormal.
  const auto small = hn::Mul(hn::ConvertTo(df, hn::BitCast(di, mag)), hn::Set(df, 1.0f / 16777216.0f));
  const auto r = hn::IfThenElse(hn::Eq(exp, hn::Zero(du)), hn::BitCast(du, small), normal);
  return hn::BitCast(df, hn::Or(r, sign));
}

// v's lanes rounded to halves, round to nearest even.
template <class DF>
HWY_INLINE HalfVec<DF> HalvesOf(DF df, hn::Vec<DF> v) {
  const hn::Rebind<uint16_t, DF> d16;
#if ZU_SIMD_NATIVE_F16
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::BitCast(d16, hn::DemoteTo(df16, v));
#else
  const hn::RebindToSigned<DF> di;
  return hn::DemoteTo(d16, hn::BitCast(di, HalfBitsOf(df, v)));
#endif
}

// Stores v as halves, round to nearest even.
template <class DF>
HWY_INLINE void StoreAsHalves(DF df, hn::Vec<DF> v, uint16_t* p) {
  hn::StoreU(HalvesOf(df, v), hn::Rebind<uint16_t, DF>(), p);
}

// v rounded to half and back.
template <class DF>
HWY_INLINE hn::Vec<DF> RoundHalf(DF df, hn::Vec<DF> v) {
#if ZU_SIMD_NATIVE_F16
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::PromoteTo(df, hn::DemoteTo(df16, v));
#else
  return FloatOfHalfBits(df, HalfBitsOf(df, v));
#endif
}

}  // namespace zu::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // ZU_HALF_VECTORS_INL_H_
