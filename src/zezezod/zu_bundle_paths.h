// Where the teeth readers find a bundle's directory and its member files.
#pragma once

#include <string>

namespace zu::tessera {

// The directory holding the bundle's manifest and members.
std::string bundleDirectory(const std::string& bundle);
// Path of a member file inside a bundle directory (may not exist).
std::string bundleMember(const std::string& dir, const std::string& name);

}  // namespace zu::tessera
