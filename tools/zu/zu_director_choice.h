// Which director a command runs: --model KEY picks the bundle member "model_<KEY>.onnx" and --ep
// the backend it runs on. Both are checked before any work starts, so a mistake ends the command
// with one line that says what the bundle holds or what --ep accepts.
#pragma once

#include <string>
#include <vector>

namespace zu::tool {

class CommandLine;

struct DirectorChoice {
  std::string model = "render";
  std::string ep;  // as the library takes it: "" is the CPU runtime
};

// The values --ep accepts, in the order the usage lists them.
const std::vector<std::string>& allowedEps();

// Reads --model and --ep (defaults: "render" on the CPU runtime). An --ep outside allowedEps()
// throws UsageError naming the allowed values; "cpu" becomes "".
DirectorChoice readDirectorChoice(const CommandLine& cl);

// The keys of the bundle's director members ("model_<key>.onnx"), sorted; empty when the bundle
// cannot be resolved.
std::vector<std::string> directorKeys(const std::string& bundle);

// Throws std::runtime_error naming the missing member and the bundle's directors unless the
// bundle holds "model_<model>.onnx".
void requireDirector(const std::string& bundle, const std::string& model);

}  // namespace zu::tool
