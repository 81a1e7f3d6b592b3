// The ONNX Runtime environment every engine object runs its networks in.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace zu::ort {

// An environment that logs warnings and above under `logId`. Before the process's first
// environment, ONNX Runtime's usage telemetry is turned off: the runtime would otherwise start a
// background uploader to its vendor's collector inside the host process, which outlives every
// environment. A host that set ORT_DISABLE_TELEMETRY itself keeps its own value.
Ort::Env makeEnv(const char* logId);

}  // namespace zu::ort
