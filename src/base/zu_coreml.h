// The CoreML execution provider's settings as ep strings name them: "coreml" followed by one
// separator and a unit name ("coreml:cpu"), and the compiled-model cache beside a bundle.
#pragma once

#include <string>

namespace zu::coreml {

// The unit name: the text after the first 7 characters of ep, or "all" when there is none.
inline std::string unitSet(const std::string& ep) { return ep.size() >= 8 ? ep.substr(7) : "all"; }

// "cpu" -> "CPUOnly", "gpu" -> "CPUAndGPU", "ane" -> "CPUAndNeuralEngine", anything else "ALL".
inline const char* computeUnits(const std::string& units) {
  if (units == "cpu") return "CPUOnly";
  if (units == "gpu") return "CPUAndGPU";
  if (units == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

// dir + "/.coreml_cache/ort" + the runtime's version string ("unknown" when it has none).
inline std::string cacheDir(const std::string& dir, const char* runtimeVersion) {
  return dir + "/.coreml_cache/ort" + ((runtimeVersion && *runtimeVersion) ? runtimeVersion : "unknown");
}

}  // namespace zu::coreml
