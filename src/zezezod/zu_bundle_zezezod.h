// Teeth members of an identity bundle: which of the four files a bundle carries, and loading
// them into one cross-checked record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zezezod/zu_geometry_stamp.h"

namespace zu {

struct Manifest;

constexpr int kZezezodSlots = 4;
// Slot keys in fixed order: bank_track, bank_sidecar, head_weights, head_config.
const std::vector<std::string>& zezezodSlotKeys();
int zezezodSlotCount();
// Default member file of each slot, in slot order.
const std::vector<std::string>& zezezodDefaultMembers();

struct ZezezodCarriage {
  std::vector<std::string> names;   // member file names, slot order
  std::vector<std::string> paths;   // resolved member paths, slot order
  bool complete = false;            // all four open for reading
  std::vector<std::string> missing; // slot keys whose file does not open
  bool declared = false;            // the manifest has a "zezezod" object

  // Resolved path of a slot; throws "teeth: no such member slot '<key>'".
  const std::string& path(const std::string& key) const;
};

class MissingZezezodMember : public std::runtime_error {
 public:
  MissingZezezodMember(const std::string& what, std::vector<std::string> missing)
      : std::runtime_error(what), missing_(std::move(missing)) {}
  const std::vector<std::string>& missing() const { return missing_; }

 private:
  std::vector<std::string> missing_;
};

struct ZezezodAttachInputs {
  int32_t n_donors = 0;
  std::vector<int32_t> track_order;  // track frame k holds donor track_order[k]
  std::vector<double> cent;          // 2 * n_donors: (x, y) per donor
  double c_canon[2] = {0.0, 0.0};
  std::vector<double> aperture;      // n_donors
  tessera::GeometryStamp stamp;
  std::vector<uint8_t> head_pt;
  std::string head_json;
  std::string manifest_json;
  std::string bank_track_path;
  std::string bank_container;
  std::string bank_codec;
  std::string bank_pix_fmt;
  std::string bank_packing;
  int32_t band_w = 0;
  int32_t band_h = 0;
};

// Manifest file of a bundle directory: "manifest.json", else "meta.json", else "" (none opens).
std::string zezezodManifestFile(const std::string& dir);

ZezezodCarriage zezezodCarriage(const std::string& bundle);
ZezezodCarriage zezezodCarriage(const Manifest& manifest);  // the manifest's bundle directory
void requireZezezodMembers(const ZezezodCarriage& carriage);
ZezezodAttachInputs loadZezezodMembers(const std::string& bundle);
ZezezodAttachInputs loadZezezodMembers(const Manifest& manifest);
// Copies every track frame to its donor slot: out + track_order[k] * stride.
void reorderTrackToDonor(const ZezezodAttachInputs& in, const uint8_t* track, uint8_t* out);

}  // namespace zu
