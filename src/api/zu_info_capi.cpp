// Library facts and the diagnostic sink of the C interface.
#include <onnxruntime_cxx_api.h>

#include <string>

#include "base/zu_log.h"
#include "base/zu_simd.h"
#include "render/conv/zu_conv.h"
#include "zu/zu.h"

extern "C" {

// Reports version and build facts as text and passes the host's log callback to the logger,
// without using an error slot.
ZU_API const char* zu_version(void) noexcept { return ZU_VERSION_STRING; }

ZU_API const char* zu_system_info(void) noexcept {
  // Built once, on the first call, and kept until the program exits, so the returned pointer stays
  // valid. The language makes this first build safe across threads.
  static const std::string info = [] {
    std::string s = "zu_core " ZU_VERSION_STRING "\n";
    s += "onnxruntime ";
    s += Ort::GetVersionString();
    s += "\n";
    s += zu::simd::dispatchReport();
    s += zu::ConvBackend::arithmeticReport();
    return s;
  }();
  return info.c_str();
}

ZU_API void zu_set_log_callback(zu_log_fn fn, void* user) noexcept { zu::log::setSink(fn, user); }

}  // extern "C"
