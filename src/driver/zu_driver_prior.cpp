// The warp prior played from its 4:4:4 video member through a driver cursor, and the player
// the identity uses for bundles that carry no raw prior.
#include <cstdio>
#include <stdexcept>

#include "base/zu_log.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_prior_video.h"
#include "driver/zu_driver.h"

namespace zu {

std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& manifest, int ahead, int back) {
  const PriorVideoMember member = locatePriorVideo(manifest);
  std::unique_ptr<driver::Source> source = driver::openPriorHevc(member.path, manifest.NT, manifest.crop);
  zu::log::info(
               "Doramund: identity source ready — %d frames %dx%d, played straight from %s (%s); nothing is unpacked "
               "to disk\n",
               manifest.NT, manifest.crop, manifest.crop, member.name.c_str(), source->name().c_str());
  return over(std::move(source), ahead, back);
}

namespace driver {
namespace {

// Serves the identity's prior frames by random access on the prior cursor.
class CursorPriorVideo final : public PriorVideo {
 public:
  explicit CursorPriorVideo(std::unique_ptr<DriverCursor> cursor) : cursor_(std::move(cursor)) {}

  const uint16_t* frameAt(int si) override {
    int index = -1;
    return reinterpret_cast<const uint16_t*>(cursor_->pullAt(si, &index));
  }
  DriverCursor* cursor() override { return cursor_.get(); }
  std::string name() const override { return cursor_->name(); }
  size_t residentBytes() const override { return cursor_->residentBytes(); }
  uint64_t seeks() const override { return cursor_->seeks(); }

 private:
  std::unique_ptr<DriverCursor> cursor_;
};

std::unique_ptr<PriorVideo> openCursorPriorVideo(const Manifest& manifest) {
  return std::make_unique<CursorPriorVideo>(DriverCursor::openPrior(manifest, 2, 11));
}

// Installed when the frame-sources code is part of the program.
const bool kPlayerInstalled = [] {
  setPriorVideoOpener(&openCursorPriorVideo);
  return true;
}();

}  // namespace

void installPriorVideoPlayer() {
  (void)kPlayerInstalled;
  setPriorVideoOpener(&openCursorPriorVideo);
}

}  // namespace driver
}  // namespace zu
