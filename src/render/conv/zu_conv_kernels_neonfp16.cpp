// The convolution kernel in half-precision arithmetic for AArch64 processors with the half
// arithmetic extension (FEAT_FP16, "asimdhp"): halves in, 8 lanes of half fused multiply-adds per
// vector (sums kept in halves, in the reference's order of bias, input channel, kernel row, kernel
// column), halves out. Entered only when the processor reports the extension (see convBlockRows).
#include "render/conv/zu_conv_kernels.h"

#if defined(__aarch64__) && defined(__GNUC__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <cstring>

#include "base/zu_half.h"

#define ZU_FP16_TARGET __attribute__((target("arch=armv8.2-a+fp16")))

namespace zu::conv {
namespace {

ZU_FP16_TARGET inline float16x8_t broadcastHalf(uint16_t bits) { return vreinterpretq_f16_u16(vdupq_n_u16(bits)); }

ZU_FP16_TARGET inline float16x8_t loadHalves(const uint16_t* p) {
  return vreinterpretq_f16_u16(vld1q_u16(p));
}

ZU_FP16_TARGET inline void storeHalves(uint16_t* p, float16x8_t v, int valid) {
  if (valid == 8) {
    vst1q_u16(p, vreinterpretq_u16_f16(v));
    return;
  }
  uint16_t lanes[8];
  vst1q_u16(lanes, vreinterpretq_u16_f16(v));
  std::memcpy(p, lanes, size_t(valid) * sizeof(uint16_t));
}

template <int CB>
ZU_FP16_TARGET void convBlockFp16(const ConvRows& j, const PackedBlock& b, int c0, int y0, int y1) {
  const int k = j.kernel, taps = k * k, off = 1 - k / 2;
  const float16x8_t zero = broadcastHalf(0);
  uint16_t biasBits[4];
  for (int c = 0; c < 4; ++c) biasBits[c] = half::fromFloat(b.bias[c0 + (c < CB ? c : 0)]);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < j.width; x += 8) {
      float16x8_t a0 = broadcastHalf(biasBits[0]), a1 = broadcastHalf(biasBits[1]);
      float16x8_t a2 = broadcastHalf(biasBits[2]), a3 = broadcastHalf(biasBits[3]);
      for (int ci = 0; ci < b.weighted(); ++ci) {
        const uint16_t* plane = j.in + ci * j.inGeo.plane + size_t(x + off);
        for (int ky = 0; ky < k; ++ky) {
          const uint16_t* row = plane + size_t(y + ky + off) * j.inGeo.stride;
          for (int kx = 0; kx < k; ++kx) {
            const uint16_t* wt = b.weights + (size_t(ci) * taps + ky * k + kx) * size_t(b.size) + c0;
            const float16x8_t s = loadHalves(row + kx);
            a0 = vfmaq_f16(a0, broadcastHalf(wt[0]), s);
            a1 = vfmaq_f16(a1, broadcastHalf(wt[1]), s);
            if (CB > 2) a2 = vfmaq_f16(a2, broadcastHalf(wt[2 % CB]), s);
            if (CB > 3) a3 = vfmaq_f16(a3, broadcastHalf(wt[3 % CB]), s);
          }
        }
      }
      if (j.relu) {
        a0 = vmaxq_f16(a0, zero), a1 = vmaxq_f16(a1, zero);
        a2 = vmaxq_f16(a2, zero), a3 = vmaxq_f16(a3, zero);
      }
      const int valid = j.width - x < 8 ? j.width - x : 8;
      uint16_t* out = j.out + size_t(b.co + c0) * j.outGeo.plane + size_t(y + 1) * j.outGeo.stride + x + 1;
      storeHalves(out, a0, valid);
      storeHalves(out + j.outGeo.plane, a1, valid);
      if (CB > 2) storeHalves(out + 2 * j.outGeo.plane, a2, valid);
      if (CB > 3) storeHalves(out + 3 * j.outGeo.plane, a3, valid);
    }
}

void convBlockRowsFp16(const ConvRows& j, const PackedBlock& b, int y0, int y1) {
  // Passes of up to four channels; blocks of 8 and 16 take several.
  forEachPass<4>(b.size, [&](int c0, auto width) { convBlockFp16<decltype(width)::value>(j, b, c0, y0, y1); });
}

}  // namespace

HalfConvKernel halfArithmeticConv() {
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_ASIMDHP) != 0;
  return has ? &convBlockRowsFp16 : nullptr;
}

bool halfKernelReadsDoubledWeights() { return false; }
int halfKernelLanes() { return halfArithmeticConv() != nullptr ? 8 : 0; }

}  // namespace zu::conv

#endif
