// The libavcodec version these tests are compiled against, as the driver names its decoders.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/version.h>
}

namespace zu_test {

// "major.minor.micro" of the libavcodec headers.
inline std::string libavcodecVersion() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
         std::to_string(LIBAVCODEC_VERSION_MICRO);
}

}  // namespace zu_test
