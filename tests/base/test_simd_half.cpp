// Half-precision conversions: the scalar reference against the processor's own conversion, and
// every compiled SIMD variant against the scalar reference.
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/zu_half.h"
#include "base/zu_simd_scalar.h"
#include "test_simd_targets.h"

namespace {

using zu::test::floatBits;
using zu::test::bitsFloat;

struct HalfCase {
  uint32_t floatBits;
  uint16_t half;  // zu::simd::f32ToF16 and zu::f32ToF16 alike
};

const HalfCase kCases[] = {
    {0x00000000u, 0x0000},  // +0
    {0x80000000u, 0x8000},  // -0
    {0x3F800000u, 0x3C00},  // 1
    {0xBF800000u, 0xBC00},  // -1
    {0x477FE000u, 0x7BFF},  // 65504, largest half
    {0x477FF000u, 0x7C00},  // 65520 rounds (tie, odd) to infinity
    {0x477FEFFFu, 0x7BFF},  // just below 65520
    {0xC77FF000u, 0xFC00},  // -65520
    {0x47800000u, 0x7C00},  // 65536 overflows
    {0x7F7FFFFFu, 0x7C00},  // largest float
    {0x7F800000u, 0x7C00},  // +inf
    {0xFF800000u, 0xFC00},  // -inf
    {0x7FC00000u, 0x7E00},  // quiet NaN
    {0xFFC00000u, 0xFE00},  // negative quiet NaN
    {0x7F800001u, 0x7E00},  // signalling NaN, payload below the kept bits
    {0x7FFFFFFFu, 0x7FFF},  // NaN with every mantissa bit
    {0xFFD5A000u, 0xFEAD},  // NaN keeps its top ten mantissa bits
    {0x33000000u, 0x0000},  // 2^-25: tie between 0 and the smallest subnormal -> 0
    {0x33000001u, 0x0001},  // just above 2^-25
    {0xB3000001u, 0x8001},  // negative, just above 2^-25
    {0x32FFFFFFu, 0x0000},  // just below 2^-25
    {0x33800000u, 0x0001},  // 2^-24, smallest subnormal
    {0x33C00000u, 0x0002},  // 1.5 * 2^-24: tie -> even 2
    {0x34200000u, 0x0002},  // 2.5 * 2^-24: tie -> even 2
    {0x38800000u, 0x0400},  // 2^-14, smallest normal
    {0x387FFFFFu, 0x0400},  // just below: rounds up into the normals
    {0x387FC000u, 0x03FF},  // largest subnormal
    {0x3F801000u, 0x3C00},  // 1 + 2^-11: tie -> even
    {0x3F803000u, 0x3C02},  // 1 + 3 * 2^-11: tie -> even (up)
    {0x3F801001u, 0x3C01},  // just above the tie
    {0x00000001u, 0x0000},  // smallest float subnormal
    {0x807FFFFFu, 0x8000},  // largest negative float subnormal
};

TEST(SimdHalf, ScalarTableOfEdgeCases) {
  for (const HalfCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "float bits 0x" << c.floatBits);
    EXPECT_EQ(zu::half::fromFloat(bitsFloat(c.floatBits)), c.half);
    EXPECT_EQ(zu::f32ToF16(bitsFloat(c.floatBits)), c.half);  // one conversion, one answer, NaN included
  }
}

TEST(SimdHalf, EveryTargetOnTheEdgeCasesAtEveryLanePosition) {
  // Each case at every position of a vector and in the tail.
  const size_t count = sizeof kCases / sizeof kCases[0];
  for (size_t shift = 0; shift < 19; ++shift) {
    const size_t n = 64 + shift;
    std::vector<float> src(n);
    std::vector<uint16_t> expected(n);
    for (size_t i = 0; i < n; ++i) {
      const HalfCase& c = kCases[(i + shift) % count];
      src[i] = bitsFloat(c.floatBits);
      expected[i] = c.half;
    }
    for (const zu::simd::Kernels* k : zu::test::allTargetKernels()) {
      std::vector<uint16_t> dst(n + 1, 0xABCD);
      k->f32ToF16(src.data(), dst.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], expected[i]) << k->target << " index " << i;
      EXPECT_EQ(dst[n], 0xABCD) << k->target << " wrote past the end";
    }
  }
  std::vector<float> src(count);
  std::vector<uint16_t> dst(count);
  for (size_t i = 0; i < count; ++i) src[i] = bitsFloat(kCases[i].floatBits);
  zu::simd::f32ToF16(src.data(), dst.data(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(dst[i], kCases[i].half) << "dispatched, case " << i;
}

// The processor's own conversions, an implementation independent of the reference: F16C on
// x86-64, the FCVT instructions on AArch64.
#if defined(__x86_64__)
// F16C with AVX, and the operating system saving the AVX registers (the same answer from GCC
// and clang, whose __builtin_cpu_supports does not know "f16c").
bool haveHardwareHalf() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & bit_F16C) || !(ecx & bit_AVX) || !(ecx & bit_OSXSAVE)) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;  // XMM and YMM state
}

__attribute__((target("f16c"))) void hardwareF32ToF16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
}

__attribute__((target("f16c"))) float hardwareF16ToF32(uint16_t h) { return _cvtsh_ss(h); }
#elif defined(__aarch64__)
bool haveHardwareHalf() { return true; }

void hardwareF32ToF16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const __fp16 h = static_cast<__fp16>(src[i]);
    std::memcpy(&dst[i], &h, 2);
  }
}

float hardwareF16ToF32(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}
#else
bool haveHardwareHalf() { return false; }
void hardwareF32ToF16(const float*, uint16_t*, size_t) {}
float hardwareF16ToF32(uint16_t) { return 0.0f; }
#endif

// Checks one block of floats: the scalar reference equals the processor's F16C conversion (an
// independent implementation) and every SIMD variant equals the reference.
class F32ToF16Checker {
 public:
  F32ToF16Checker() : targets_(zu::test::allTargetKernels()), haveF16c_(haveHardwareHalf()) {}

  size_t targetCount() const { return targets_.size(); }

  void check(const std::vector<float>& src) {
    const size_t n = src.size();
    reference_.resize(n);
    other_.resize(n);
    zu::simd::scalar::f32ToF16(src.data(), reference_.data(), n);
    if (haveF16c_) {
      hardwareF32ToF16(src.data(), other_.data(), n - n % 8);
      compare(src, n - n % 8, "hardware conversion");
    }
    for (const zu::simd::Kernels* k : targets_) {
      k->f32ToF16(src.data(), other_.data(), n);
      compare(src, n, k->target);
    }
  }

 private:
  void compare(const std::vector<float>& src, size_t n, const char* what) {
    if (std::memcmp(reference_.data(), other_.data(), n * 2) == 0) return;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(other_[i], reference_[i]) << what << std::hex << " at float bits 0x" << floatBits(src[i]);
    }
  }

  std::vector<const zu::simd::Kernels*> targets_;
  bool haveF16c_;
  std::vector<uint16_t> reference_, other_;
};

// Every sign and exponent with every pattern of the 14 low mantissa bits (the dropped bits, the
// tie and the parity bit) under several upper patterns, then random bit patterns.
TEST(SimdHalf, EveryExponentAndRoundingPatternOnEveryTarget) {
  F32ToF16Checker checker;
  ASSERT_GE(checker.targetCount(), 1u);
  const uint32_t uppers[] = {0x000, 0x001, 0x155, 0x0AA, 0x100, 0x0FF, 0x1FE, 0x1FF};
  std::vector<float> block(1u << 14);
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t exp = 0; exp < 256; ++exp) {
      for (uint32_t upper : uppers) {
        for (uint32_t low = 0; low < (1u << 14); ++low) {
          block[low] = bitsFloat((sign << 31) | (exp << 23) | (upper << 14) | low);
        }
        checker.check(block);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::mt19937 rng(12345);
  block.resize((1u << 16) + 5);
  for (int round = 0; round < 128; ++round) {
    for (float& f : block) f = bitsFloat(static_cast<uint32_t>(rng()));
    checker.check(block);
    if (HasFatalFailure()) return;
  }
}

// All 2^32 float bit patterns (about half a minute; run by hand with
// --gtest_also_run_disabled_tests).
TEST(SimdHalf, DISABLED_EveryFloatBitPatternOnEveryTarget) {
  F32ToF16Checker checker;
  std::vector<float> block(1u << 16);
  for (uint64_t base = 0; base < (1ull << 32); base += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = bitsFloat(static_cast<uint32_t>(base + i));
    checker.check(block);
    if (HasFatalFailure()) return;
  }
}

TEST(SimdHalf, EveryHalfToFloatOnEveryTarget) {
  std::vector<uint16_t> src(65536 + 5);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i);
  std::vector<float> reference(src.size());
  zu::halfToFloat(src.data(), reference.data(), src.size());
  for (size_t i = 0; i < 65536; ++i) {
    const uint16_t h = static_cast<uint16_t>(i);
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (nan) {
      // Exponent 31 keeps the mantissa as it is, signalling NaNs included.
      EXPECT_EQ(floatBits(reference[i]), ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13)) << i;
    } else {
      if (haveHardwareHalf()) {
        ASSERT_EQ(floatBits(reference[i]), floatBits(hardwareF16ToF32(h))) << "half 0x" << std::hex << i;
      }
    }
    // Converting back gives the same half, apart from signalling NaNs which become quiet.
    if (!nan) {
      ASSERT_EQ(zu::half::fromFloat(reference[i]), h) << i;
    }
  }
  EXPECT_EQ(reference[0x0001], std::ldexp(1.0f, -24));
  EXPECT_EQ(reference[0x03FF], std::ldexp(1023.0f, -24));
  EXPECT_EQ(reference[0x7BFF], 65504.0f);
  EXPECT_EQ(floatBits(reference[0x8000]), 0x80000000u);

  for (const zu::simd::Kernels* k : zu::test::allTargetKernels()) {
    for (size_t offset : {size_t(0), size_t(1), size_t(3)}) {
      std::vector<float> got(65536 + 1, -7.0f);
      k->f16ToF32(src.data() + offset, got.data(), 65536);
      for (size_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(floatBits(got[i]), floatBits(reference[i + offset])) << k->target << " half 0x" << std::hex << i + offset;
      }
      EXPECT_EQ(got[65536], -7.0f) << k->target << " wrote past the end";
    }
  }
  std::vector<float> dispatched(src.size());
  zu::simd::f16ToF32(src.data(), dispatched.data(), src.size());
  EXPECT_EQ(std::memcmp(dispatched.data(), reference.data(), src.size() * 4), 0);
}

TEST(SimdHalf, RoundF16MulOnEveryTarget) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_real_distribution<float> unit(-4.0f, 4.0f);
  const size_t n = 4099;
  std::vector<float> a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = (i % 3 == 0) ? bitsFloat(any(rng)) : unit(rng) * std::ldexp(1.0f, static_cast<int>(i % 40) - 20);
    b[i] = (i % 7 == 0) ? bitsFloat(any(rng)) : unit(rng);
  }
  a[5] = 65520.0f;
  b[5] = 1.0f;
  a[6] = 1.0f + std::ldexp(1.0f, -11);
  b[6] = 3.0f;
  std::vector<float> reference(n);
  zu::simd::scalar::roundF16Mul(a.data(), b.data(), reference.data(), n);
  EXPECT_EQ(reference[5], INFINITY);
  EXPECT_EQ(reference[6], 3.0f);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(zu::test::sameFloat(reference[i], b[i] * zu::half::toFloat(zu::half::fromFloat(a[i])))) << i;
  }
  for (const zu::simd::Kernels* k : zu::test::allTargetKernels()) {
    for (size_t len : {n, size_t(1), size_t(17), size_t(0)}) {
      std::vector<float> got(len + 1, -9.0f);
      k->roundF16Mul(a.data(), b.data(), got.data(), len);
      for (size_t i = 0; i < len; ++i) ASSERT_TRUE(zu::test::sameFloat(got[i], reference[i])) << k->target << " " << i;
      EXPECT_EQ(got[len], -9.0f);
    }
  }
}

TEST(SimdHalf, Rgb8ToPlanarOnEveryTarget) {
  EXPECT_EQ(zu::simd::scalar::unitByteToHalf(255), 0x3C00);
  EXPECT_EQ(zu::simd::scalar::unitByteToHalf(0), 0x0000);
  EXPECT_EQ(zu::simd::scalar::unitByteToHalf(128), zu::half::fromFloat(128.0f / 255.0f));
  // Every byte value in every channel: pixel i holds (i, 255 - i, i * 7) mod 256.
  for (size_t n : {size_t(256), size_t(300), size_t(1), size_t(15), size_t(0)}) {
    std::vector<uint8_t> rgb(3 * n);
    for (size_t i = 0; i < n; ++i) {
      rgb[3 * i] = static_cast<uint8_t>(i);
      rgb[3 * i + 1] = static_cast<uint8_t>(255 - i);
      rgb[3 * i + 2] = static_cast<uint8_t>(i * 7);
    }
    const size_t stride = n + 3;
    std::vector<uint16_t> reference(3 * stride, 0x5555);
    zu::simd::scalar::rgb8ToPlanarF16(rgb.data(), reference.data(), stride, n);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(reference[c * stride + i], zu::half::fromFloat(static_cast<float>(rgb[3 * i + c]) / 255.0f));
      }
    }
    for (const zu::simd::Kernels* k : zu::test::allTargetKernels()) {
      std::vector<uint16_t> got(3 * stride, 0x5555);
      k->rgb8ToPlanarF16(rgb.data(), got.data(), stride, n);
      ASSERT_EQ(got, reference) << k->target << " n=" << n;  // the gap between planes stays untouched
    }
  }
}

}  // namespace
