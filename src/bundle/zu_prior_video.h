// A warp prior played from a video member ("P_hevc.mov" or the manifest's "P_hevc"), one frame
// at a time. The bundle code only knows this interface; the frame-sources code supplies the
// player by installing an opener with setPriorVideoOpener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zu {

struct Manifest;
class DriverCursor;

class PriorVideo {
 public:
  virtual ~PriorVideo() = default;
  // Frame si as 3 planes (R, G, B) of crop x crop halfs; valid until the next call.
  virtual const uint16_t* frameAt(int si) = 0;
  // The cursor the frames come from (null when the player is not cursor based).
  virtual DriverCursor* cursor() = 0;
  virtual std::string name() const = 0;  // the video source's name
  virtual size_t residentBytes() const = 0;
  virtual uint64_t seeks() const = 0;
};

// Opens the video prior of a bundle; throws std::runtime_error on failure.
using PriorVideoOpener = std::unique_ptr<PriorVideo> (*)(const Manifest&);

// Installs the process-wide opener used by every Identity (null removes it). Thread-safe.
void setPriorVideoOpener(PriorVideoOpener opener);
PriorVideoOpener priorVideoOpener();

// Video prior member named by a manifest text: its non-empty top-level "P_hevc" string, else
// "P_hevc.mov".
std::string priorVideoName(const std::string& manifestJson);

// Where a bundle's video prior lives: the manifest's non-empty "P_hevc" string (default
// "P_hevc.mov"; an unreadable manifest keeps the default), resolved as a member.
struct PriorVideoMember {
  std::string name;
  std::string path;
};
PriorVideoMember priorVideoMember(const Manifest& m);

// priorVideoMember, refusing when the file is not there.
PriorVideoMember locatePriorVideo(const Manifest& m);

}  // namespace zu
