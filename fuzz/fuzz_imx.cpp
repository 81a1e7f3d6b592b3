// Bundle path resolution and the IMX container reader and unwrapper on a scratch directory:
// whatever the container says, nothing may be written outside the directory it lies in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/zu_expand.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zu::fuzz::Scratch scratch("imx");
  static const bool rootCleared = (::unsetenv("ZU_IMX_UNWRAP_ROOT"), true);
  (void)rootCleared;
  const std::string& dir = scratch.fresh();
  const std::string container = dir + "/clip.zubundle.imx";
  zu::fuzz::Scratch::write(container, data, size);
  for (const std::string& path : {container, dir + "/clip.zubundle", container}) {  // unwrap, then re-use
    try {
      zu::resolveBundlePath(path);
    } catch (const std::runtime_error&) {
    }
  }
  scratch.requireNothingOutside();
  return 0;
}
