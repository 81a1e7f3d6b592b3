/*
 * Creates ONNX Runtime environments, setting the telemetry variable once, before the first of them
 * is built.
 */
#include "base/zu_ort_env.h"

#include <cstdlib>
#include <mutex>

namespace zu::ort {

Ort::Env makeEnv(const char* logId) {
  static std::once_flag telemetryOff;
  std::call_once(telemetryOff, [] { ::setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/0); });
  return Ort::Env(ORT_LOGGING_LEVEL_WARNING, logId);
}

}  // namespace zu::ort
