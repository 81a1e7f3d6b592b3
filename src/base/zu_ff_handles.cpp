/*
 * Turns FFmpeg error codes and the libavcodec version and configuration into plain strings.
 */
#include "base/zu_ff_handles.h"

extern "C" {
#include <libavutil/error.h>
}

namespace zu::ff {

std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  // av_strerror returns a negative value when it has no description for a code, so the number
  // itself is reported.
  if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

std::string libavcodecVersion() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
         std::to_string(LIBAVCODEC_VERSION_MICRO);
}

std::string libavcodecBuild() {
  const char* config = avcodec_configuration();
  return "libavcodec " + libavcodecVersion() + " / " + (config ? config : "");
}

}  // namespace zu::ff
