// The a2x engine meta scanner on arbitrary meta text, every key it reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/zu_a2x_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  volatile long long sink = 0;
  for (const char* key : {"h", "window", "left", "layers", "silence_prime"}) sink = sink + zu::a2x::metaInt(text, key, -1);
  sink = sink + zu::a2x::metaBool(text, "width", false);
  return 0;
}
