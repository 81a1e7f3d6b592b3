// The parsed "manifest.json" of an identity bundle.
#pragma once

#include <cstdint>
#include <string>

namespace zu {

// Sharpening settings handed to the paste compositor.
struct Unsharp {
  float amount = 1.3f;
  float sigma = 2.0f;
  int32_t ksize = 13;
};

struct Manifest {
  std::string dir;       // resolved bundle directory (a plain directory or an unwrapped container)
  std::string agent;     // "agent"
  int32_t NT = 0;        // identity/driver frame count
  int32_t H = 0;         // canvas height
  int32_t W = 0;         // canvas width
  int32_t M_src_w = 0;   // width of the canvas the paste transforms were authored on
  int32_t M_src_h = 0;   // height of that canvas
  int32_t crop = 512;    // side of the square face crop
  Unsharp unsharp;       // paste sharpening
  int32_t frames = 0;    // drive frame count
  std::string lipTemplate;  // full text of "lip_template.v1.json", empty when the bundle has none
};

// Refusal of a negative drive frame count ("frames").
// The largest canvas side a manifest may declare (W and H each): frame buffers are W x H x 3 bytes.
inline constexpr int kMaxCanvasSide = 16384;

inline constexpr const char* kBadDriveFramesMessage = "manifest: bad frames (the drive frame count must be >= 0)";

// Resolves the bundle path (unwrapping a container when needed), reads and checks its manifest.
// Throws std::runtime_error with a complete message; nothing is partly returned.
Manifest loadManifest(const std::string& bundle);

}  // namespace zu
