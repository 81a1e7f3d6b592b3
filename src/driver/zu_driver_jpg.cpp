// Driver frames from a directory of numbered JPEG files.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "driver/zu_driver_source.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace zu::driver {
namespace {

// Each frame is a file of its own, so the only state is the index of the next one, and moving to
// another frame costs no decoding.
class JpgDirSource final : public Source {
 public:
  JpgDirSource(std::string dir, int nt, int w, int h) : dir_(std::move(dir)), nt_(nt), w_(w), h_(h) {}

  int NT() const override { return nt_; }
  int W() const override { return w_; }
  int H() const override { return h_; }

  bool next(uint8_t* out) override {
    // The end is reported, not wrapped; looping is left to the caller, which calls rewind.
    if (position_ >= nt_) return false;
    char file[32];
    // Numbering starts at 0 and is padded to six digits: position 42 gives /frame_000042.jpg.
    std::snprintf(file, sizeof file, "/frame_%06d.jpg", position_);
    const std::string path = dir_ + file;
    int width = 0, height = 0, channels = 0;
    // The final 3 makes stb convert to RGB, so a greyscale file also fills three bytes per pixel.
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
    if (!pixels) {
      const char* reason = stbi_failure_reason();
      throw std::runtime_error("zu_driver: " + path + " is not a readable JPEG (" + (reason ? reason : "unknown") + ") — refusing");
    }
    if (width != w_ || height != h_) {
      // The pixels are a raw stb allocation and must be freed by hand before the throw.
      stbi_image_free(pixels);
      throw std::runtime_error("zu_driver: " + path + " is " + std::to_string(width) + "x" + std::to_string(height) +
                               ", the manifest says " + std::to_string(w_) + "x" + std::to_string(h_) +
                               " — refusing");
    }
    // The size check above makes this length equal to the decoded image.
    std::memcpy(out, pixels, static_cast<size_t>(w_) * static_cast<size_t>(h_) * 3);
    stbi_image_free(pixels);
    // Advanced only on success, so after a throw the position still names the frame that failed.
    position_ += 1;
    return true;
  }

  void rewind() override { position_ = 0; }

  void seek(int f) override {
    // NT itself is refused: with 300 frames the last target is 299.
    if (f < 0 || f >= nt_) throw std::runtime_error("zu_driver: seek outside the member");
    position_ = f;
  }

  std::string name() const override { return "jpg/stb"; }
  // Nothing is kept between calls; the decoded image is freed before next returns.
  size_t residentBytes() const override { return 0; }

 private:
  std::string dir_;
  int nt_, w_, h_;
  int position_ = 0;
};

}  // namespace

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(dir, NT, W, H);
}

}  // namespace zu::driver
