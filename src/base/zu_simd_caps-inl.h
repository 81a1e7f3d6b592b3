// Capabilities of the Highway target being compiled, for kernel files that re-include
// themselves through hwy/foreach_target.h. Include after hwy/highway.h; it is re-evaluated for
// every target (the guard toggles with HWY_TARGET_TOGGLE, as Highway's own -inl headers do).
#if defined(ZU_SIMD_CAPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZU_SIMD_CAPS_INL_H_
#undef ZU_SIMD_CAPS_INL_H_
#else
#define ZU_SIMD_CAPS_INL_H_
#endif

// ZU_SIMD_NATIVE_F16: Highway's DemoteTo(float16) and PromoteTo(float) are the processor's own
// conversion instructions, which round to nearest even and keep NaNs quiet with their top
// mantissa bits, as the scalar reference does. Highway 1.0.3 has no macro of its own for this:
// its emulated narrowing (x86 without F16C, 32-bit Arm without half support) truncates. Every
// AArch64 target converts natively (NEON FCVTN, SVE FCVT); on x86 the F16C instructions come
// with every target from AVX2 up.
#undef ZU_SIMD_NATIVE_F16
#if HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
#define ZU_SIMD_NATIVE_F16 1
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2 && !defined(HWY_DISABLE_F16C)
#define ZU_SIMD_NATIVE_F16 1
#else
#define ZU_SIMD_NATIVE_F16 0
#endif

// ZU_SIMD_DOT_U8I8: the target multiplies unsigned by signed bytes and sums each four into a
// 32-bit lane in one instruction (AVX-512 VNNI, vpdpbusd). Highway 1.0.3 has no such op nor a
// macro for it; of its x86 targets only AVX3_DL implies the instruction (its run-time check
// requires it).
#undef ZU_SIMD_DOT_U8I8
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
#define ZU_SIMD_DOT_U8I8 1
#else
#define ZU_SIMD_DOT_U8I8 0
#endif

// ZU_SIMD_DOT_SVE: scalable Arm vectors, whose base instruction set has the signed byte dot
// product (sdot) on every SVE target.
#undef ZU_SIMD_DOT_SVE
#if HWY_ARCH_ARM_A64 && HWY_HAVE_SCALABLE
#define ZU_SIMD_DOT_SVE 1
#else
#define ZU_SIMD_DOT_SVE 0
#endif

// ZU_SIMD_NEON_A64: fixed 128-bit AArch64 vectors; the NEON dot product (sdot) is an optional
// extension there, checked at run time.
#undef ZU_SIMD_NEON_A64
#if HWY_ARCH_ARM_A64 && !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
#define ZU_SIMD_NEON_A64 1
#else
#define ZU_SIMD_NEON_A64 0
#endif

#endif  // ZU_SIMD_CAPS_INL_H_
