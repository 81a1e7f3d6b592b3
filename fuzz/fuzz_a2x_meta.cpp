// The engine meta scanners on arbitrary meta text, every key they read: the a2x engine's
// "a2x_meta.json" and the motion engine's "meta.json".
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/zu_a2x_meta.h"
#include "audio/zu_motion_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  volatile long long sink = 0;
  for (const char* key : {"h", "window", "left", "layers", "silence_prime"}) sink = sink + zu::a2x::metaInt(text, key, -1);
  sink = sink + zu::a2x::metaBool(text, "width", false);
  for (const char* key : {"nt", "n_src", "n_emo", "s_bridge", "delta_pitch"}) {
    double v = 0.0;
    if (zu::motion::metaNumber(text, key, v) == zu::motion::MetaValue::kFound) sink = sink + (v == v);
  }
  return 0;
}
