// The manifest reader and its key scanner on arbitrary manifest text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bundle/zu_manifest.h"
#include "bundle/zu_manifest_key.h"
#include "fuzz_scratch.h"

// Feeds the same input through two routes: as an in-memory string to the three key scanners, then
// as manifest.json in a freshly emptied directory to the loader. A runtime_error counts as a
// refusal on either route.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zu::fuzz::Scratch scratch("manifest");
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"crop", "ksize", "sigma", "frames", "model"}) {
    // Caught per key, so a throw for "crop" still lets "ksize" be scanned.
    try {
      zu::manifest_key::keyHits(text, key);
      zu::manifest_key::scalarValuePos(text, key);
      zu::manifest_key::topLevelString(text, key);
    } catch (const std::runtime_error&) {
    }
  }
  const std::string& dir = scratch.fresh();
  zu::fuzz::Scratch::write(dir + "/manifest.json", data, size);
  try {
    zu::loadManifest(dir);
  } catch (const std::runtime_error&) {
  }
  scratch.requireNothingOutside();
  return 0;
}
