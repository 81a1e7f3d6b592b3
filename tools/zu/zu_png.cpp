#include "zu_png.h"

#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace zu::tool {

void writePngRgba(const std::string& path, const uint8_t* rgba, int width, int height) {
  if (!stbi_write_png(path.c_str(), width, height, 4, rgba, width * 4))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace zu::tool
