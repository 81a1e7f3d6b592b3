// The ZIP reader, the restricted unpickler and the head-weights loader on a checkpoint.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "zezezod/zu_head_pt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zu::tessera::loadHeadPt(data, size);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
