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
  // Kept as a pointer, not copied, so the text must outlive the registry; string literals do.
  const char* name;
  const char* (*target)();
};

struct Registry {
  std::mutex mutex;
  std::vector<Family> families;
};

// Built on first use, so a static FamilyRegistration in another source file can register before
// this file's own statics are initialised.
Registry& registry() {
  static Registry r;
  return r;
}

const char* tableTarget() { return dispatchedKernels().target; }

// The half conversions and the retrieval terms dispatch through one table.
const FamilyRegistration kHalfFamily("half", &tableTarget);
const FamilyRegistration kRetrieveFamily("retrieve", &tableTarget);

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
    // Copied under the lock so that the target callbacks below run without holding the mutex.
    families = r.families;
  }
  // Registration order follows static initialisation, which is not fixed across files; sorting
  // keeps the report stable. The std::string makes the comparison go by text instead of by
  // pointer.
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return std::string(a.name) < b.name; });
  std::string report;
  for (const Family& f : families) report += std::string("simd ") + f.name + " " + f.target() + "\n";
  return report;
}

}  // namespace zu::simd
