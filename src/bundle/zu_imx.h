// IMX v2 single-file bundle container: recognition and one-time unwrapping into a directory.
#pragma once

#include <string>

namespace zu {

// True when path names a regular file whose first 8 bytes are "IMX\0" and version 2.
bool isImxV2File(const std::string& path);

namespace imx {

// Where container F unwraps to: U (the directory) and U + ".imx_unwrapped" (the marker).
struct UnwrapLocation {
  std::string dir;
  std::string marker;
  std::string lock;  // beside U: held exclusively by whichever process checks or rebuilds U
};
UnwrapLocation unwrapLocation(const std::string& container);

// Unwraps F into its directory unless the marker beside it matches F; returns the directory.
// Serialised process-wide. Throws std::runtime_error with the container's own message.
std::string unwrapOnce(const std::string& container);

}  // namespace imx
}  // namespace zu
