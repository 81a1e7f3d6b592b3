/*
 * Encodes one picture with stb_image_write into a PendingFile and commits it once the encoder
 * reports success.
 */
#include "zu_png.h"

#include <stdexcept>

#include "zu_pending_file.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace zu::tool {

void writePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels) {
  PendingFile file(path);
  // Rows must be tightly packed, as the stride is width * channels. On a throw the PendingFile
  // destructor removes the partial file.
  if (!stbi_write_png(file.tempPath().c_str(), width, height, channels, pixels, width * channels))
    throw std::runtime_error("cannot write " + path);
  file.commit();
}

}  // namespace zu::tool
