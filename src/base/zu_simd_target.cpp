// Names the SIMD target the dispatched kernels run on.
#include <string>

#include "base/zu_simd.h"
#include "base/zu_simd_targets.h"

namespace zu::simd {

const char* target() { return dispatchedKernels().target; }

std::string dispatchReport() { return std::string("simd target ") + target() + "\n"; }

}  // namespace zu::simd
