// The identity tensors of a bundle, memory-mapped for the life of the identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/zu_manifest.h"
#include "base/zu_mapped_file.h"
#include "bundle/zu_prior_video.h"

namespace zu {

constexpr size_t kPooledHalfsPerFrame = 65536;    // 64 x 32 x 32
constexpr size_t kFsRedHalfsPerFrame = 262144;    // 64 x 64 x 64
constexpr size_t kPasteTransformFloats = 6;       // row-major 2 x 3 affine

// Refuses a bundle that carries no usable warp prior (raw, reduced-feature or video).
void ensureIdentityMembers(const Manifest& m);

class Identity {
 public:
  explicit Identity(const Manifest& m);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  int32_t NT() const { return NT_; }
  int32_t crop() const { return crop_; }
  const Manifest& manifest() const { return manifest_; }

  // Frame si's warp prior: 3 planes (R, G, B) of crop x crop halfs. Straight from the mapping
  // when "P.f16" is mapped; otherwise fetched from the video prior (valid until it moves on).
  const uint16_t* P(int si) const;
  // Keeps the video prior's decoder walking with the frames being rendered; no-op otherwise.
  void walkP(int si) const;
  const uint16_t* pooled64(int si) const {
    return reinterpret_cast<const uint16_t*>(pooled_.data()) + size_t(si) * kPooledHalfsPerFrame;
  }
  // Only when hasFsRed().
  const uint16_t* fsRed(int si) const {
    return reinterpret_cast<const uint16_t*>(fsRed_.data()) + size_t(si) * kFsRedHalfsPerFrame;
  }
  const float* M(int si) const { return M_.data() + size_t(si) * kPasteTransformFloats; }

  bool hasP() const { return !P_.empty(); }
  bool hasFsRed() const { return !fsRed_.empty(); }
  // True when the warp prior is played from a video member.
  bool priorIsVideo() const { return !hevcPath_.empty(); }
  const std::string& hevcPath() const { return hevcPath_; }

  // The video prior's cursor, opened on first call (once). Throws when there is no video
  // prior or no player is installed.
  DriverCursor* prior() const;
  // "mmap P.f16", the video source's name, or "none".
  std::string priorBackend() const;
  size_t priorResidentBytes() const;
  uint64_t priorSeeks() const;

  // Rescales the paste transforms from the authored canvas to the manifest's W x H.
  void rescaleM(const Manifest& m);

 private:
  PriorVideo& priorVideo() const;

  int32_t NT_ = 0;
  int32_t crop_ = 0;
  MappedFile pooled_;
  MappedFile P_;
  MappedFile fsRed_;
  std::vector<float> M_;
  std::string hevcPath_;
  Manifest manifest_;
  // The video prior, created lazily under priorOnce_. Until the frame-sources code installs an
  // opener (setPriorVideoOpener) a video-only bundle refuses to play its prior.
  mutable std::once_flag priorOnce_;
  mutable std::unique_ptr<PriorVideo> priorVideo_;
};

}  // namespace zu
