// PNG files of RGBA frames for the command-line tool.
#pragma once

#include <cstdint>
#include <string>

namespace zu::tool {

// Throws std::runtime_error when the file cannot be written.
void writePngRgba(const std::string& path, const uint8_t* rgba, int width, int height);

}  // namespace zu::tool
