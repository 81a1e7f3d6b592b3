// PNG files of frames for the command-line tool.
#pragma once

#include <cstdint>
#include <string>

namespace zu::tool {

// Writes width x height pixels of `channels` bytes (3 = RGB, 4 = RGBA) under a temporary name
// and renames it to path. Throws std::runtime_error when the file cannot be written.
void writePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels);

}  // namespace zu::tool
