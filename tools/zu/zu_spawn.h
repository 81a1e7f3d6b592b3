// Running helper programs (the bundle kit, espeak-ng) from the tool without a shell.
#pragma once

#include <string>
#include <vector>

namespace zu::tool {

// The arguments joined by spaces, as a person would type them.
std::string shownCommand(const std::vector<std::string>& args);

// Runs args[0] (an absolute path, or a name looked up in PATH) with the arguments as given,
// waits, and tells whether it exited 0. Its output goes where the tool's goes.
bool runProgram(const std::vector<std::string>& args);

}  // namespace zu::tool
