// Turns the path a host passes (directory, ".zubundle" name, IMX container) into the directory
// that holds "manifest.json" and the members.
#pragma once

#include <string>

namespace zu {

// Throws std::runtime_error when a container cannot be unwrapped.
std::string resolveBundlePath(const std::string& path);

}  // namespace zu
