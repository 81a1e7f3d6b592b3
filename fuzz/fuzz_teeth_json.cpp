// The teeth JSON reader, the head configuration, the geometry stamp (with the bank size it
// implies) and the unified pi geometry read from one text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_frame.h"
#include "zezezod/zu_geometry_stamp.h"
#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_zezezod.h"
#include "zezezod/zu_zezezod_pi.h"

// Reads one text in three independent ways, each in its own try block, so a refusal by one reader
// does not keep the next from running. Values that parse are also used: the stamp is validated and
// sized, and the pi geometry draws masks for the fixed mouth.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const zu::tessera::json::JVal v = zu::tessera::json::parse(text);
    // Without a "geometry" member, or when the root is not an object, the root value itself is
    // read as the stamp.
    const zu::tessera::json::JVal* g = v.isObject() ? v.find("geometry") : nullptr;
    const zu::tessera::GeometryStamp stamp = zu::tessera::GeometryStamp::fromJson(g ? *g : v, "fuzz");
    stamp.validate();
    stamp.bankBytes(1024);
  } catch (const std::runtime_error&) {
  }
  try {
    zu::tessera::parseServeConfig(text);
  } catch (const std::runtime_error&) {
  }
  try {
    const zu::tessera::UnifiedPi pi = zu::tessera::UnifiedPi::fromManifestJson(text, 128);
    const auto kp = zu::fuzz::mouthFrame();
    // Sized from the parsed geometry's own canvas, one byte per pixel.
    std::vector<uint8_t> mask(static_cast<size_t>(pi.canvas()) * pi.canvas());
    pi.piU8(kp.data(), mask.data());
    const double canon[2] = {64.0, 64.0};
    int dy = 0, dx = 0;
    pi.piU8AndShift(kp.data(), canon, mask.data(), &dy, &dx);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
