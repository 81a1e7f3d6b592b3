// The lip template reader and the contour it draws for a fixed mouth.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_frame.h"
#include "zezezod/zu_lip_contour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const zu::tessera::LipContour lc = zu::tessera::LipContour::fromTemplateJson(text, 128);
    const auto kp = zu::fuzz::mouthFrame();
    std::vector<float> contour(128 * 128);
    lc.contourF32Canvas(kp.data(), contour.data());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
