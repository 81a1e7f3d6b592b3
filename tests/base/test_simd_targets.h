// Test helpers: every compiled SIMD variant the processor can run, and bit comparisons.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "base/zu_half.h"
#include "base/zu_simd.h"
#include "base/zu_simd_targets.h"

namespace zu::test {

// Highway target bits of every compiled variant this processor can run, best first.
inline std::vector<int64_t> runnableTargets() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t runnable = hwy::SupportedTargets() & zu::simd::compiledTargets();
  std::vector<int64_t> bits;
  for (int64_t rest = runnable; rest != 0; rest &= rest - 1) bits.push_back(rest & -rest);
  return bits;
}

// Runs fn(targetName) once with dispatch limited to each runnable target, then restores
// normal dispatch.
template <class Fn>
void forEachRunnableTarget(Fn fn) {
  for (const int64_t bit : runnableTargets()) {
    hwy::SetSupportedTargetsForTest(bit);
    fn(hwy::TargetName(bit));
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Switches dispatch to each compiled target the processor supports in turn and collects the
// variant it picks (checking that dispatch really follows the switch), then restores normal
// dispatch.
inline std::vector<const zu::simd::Kernels*> allTargetKernels() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t runnable = hwy::SupportedTargets() & zu::simd::compiledTargets();
  std::vector<const zu::simd::Kernels*> kernels;
  for (int64_t rest = runnable; rest != 0; rest &= rest - 1) {
    const int64_t bit = rest & -rest;
    hwy::SetSupportedTargetsForTest(bit);
    const zu::simd::Kernels& k = zu::simd::dispatchedKernels();
    if (std::string(k.target) != hwy::TargetName(bit)) {
      ADD_FAILURE() << "dispatch picked " << k.target << " while only " << hwy::TargetName(bit) << " was allowed";
    }
    kernels.push_back(&k);
  }
  hwy::SetSupportedTargetsForTest(0);
  return kernels;
}

using zu::half::bitsFloat;
using zu::half::floatBits;

// Same bits, or both NaN (products of two NaNs may carry either payload).
inline bool sameFloat(float a, float b) { return floatBits(a) == floatBits(b) || (a != a && b != b); }

}  // namespace zu::test
