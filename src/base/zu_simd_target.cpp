// Names the SIMD target each kernel family's dispatcher runs on.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/zu_simd.h"
#include "base/zu_simd_targets.h"

namespace zu::simd {

namespace {

struct Family {
  const char* name;
  const char* (*target)();
};

struct Registry {
  std::mutex mutex;
  std::vector<Family> families;
};

Registry& registry() {
  static Registry r;
  return r;
}

const char* halfTarget() { return dispatchedKernels().target; }

// The kernels of this folder: conversions, retrieval terms and conv3x3 share one table.
const FamilyRegistration kHalfFamily("half", &halfTarget);

}  // namespace

FamilyRegistration::FamilyRegistration(const char* family, const char* (*target)()) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.families.push_back({family, target});
}

const char* target() { return dispatchedKernels().target; }

std::string dispatchReport() {
  std::vector<Family> families;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    families = r.families;
  }
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return std::string(a.name) < b.name; });
  std::string report;
  for (const Family& f : families) report += std::string("simd ") + f.name + " " + f.target() + "\n";
  return report;
}

}  // namespace zu::simd
