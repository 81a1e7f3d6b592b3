// Names the SIMD target the dispatched kernels run on.
#include <hwy/targets.h>

#include "compose/zu_simd.h"

namespace zu::simd {

const char* target() {
  const int64_t supported = hwy::SupportedTargets();
  const int64_t best = supported & -supported;  // lowest set bit = best target
  return hwy::TargetName(best);
}

}  // namespace zu::simd
