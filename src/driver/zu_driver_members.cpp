// Which member of a bundle plays the driver video: the JPEG frame directory or the video file.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/zu_log.h"
#include "base/zu_fs.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_manifest_key.h"
#include "bundle/zu_members.h"
#include "base/zu_env.h"
#include "driver/zu_driver.h"

namespace zu {
namespace {

// Member names relative to the bundle directory, preset to the names used when the manifest gives
// no others.
struct DriverMembers {
  std::string dir = "target_frames";
  std::string mp4 = "target_frames.mp4";
};

// The manifest may rename both members; an unreadable manifest keeps the defaults.
DriverMembers driverMembers(const Manifest& m) {
  DriverMembers members;
  std::string json;
  try {
    json = fs::readWholeFile(m.dir + "/manifest.json");
  } catch (const std::runtime_error&) {
    return members;
  }
  const std::optional<std::string> dir = manifest_key::topLevelString(json, "target_frames");
  const std::optional<std::string> mp4 = manifest_key::topLevelString(json, "target_frames_mp4");
  // An empty name is ignored, since it would make the frame path point at the bundle directory
  // itself.
  if (dir && !dir->empty()) members.dir = *dir;
  if (mp4 && !mp4->empty()) members.mp4 = *mp4;
  return members;
}

// A frame directory counts when its last frame file is there.
bool jpgDirPopulated(const std::string& jpgDir, int NT) {
  char file[32];
  // With 300 frames this tests frame_000299.jpg. Earlier files are not looked at here, so a gap
  // shows up only when JpgDirSource::next reaches it.
  std::snprintf(file, sizeof file, "/frame_%06d.jpg", NT - 1);
  struct stat st;
  return ::stat((jpgDir + file).c_str(), &st) == 0;
}

}  // namespace

// Picks the source in a fixed order: the video if the environment prefers it and it opens, then a
// populated JPEG directory, then the video. With neither present it throws, so no cursor exists
// without frames to play.
std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& manifest, int ahead, int back) {
  const DriverMembers members = driverMembers(manifest);
  const std::string jpgDir = manifest.dir + "/" + members.dir;
  const bool jpgPopulated = jpgDirPopulated(jpgDir, manifest.NT);
  const std::string mp4Path = resolveMember(manifest.dir, members.mp4);

  // The preference counts only if the video can be opened; otherwise the choice goes on as if it
  // were not set.
  const bool preferMp4 = env::equals("ZU_DRIVER_PREFER_MP4", "1") && fileOpens(mp4Path);
  if (preferMp4) {
    // Both members are present here, so the log records which one is left unused.
    if (jpgPopulated)
      zu::log::warn(
                   "[zu-driver] ZU_DRIVER_PREFER_MP4=1 — %s/ is populated and NOT used; %s is the member this "
                   "consumer reads\n",
                   members.dir.c_str(), members.mp4.c_str());
  } else if (jpgPopulated) {
    zu::log::info("[zu-driver] %s/ (raw jpg, %d frames) — read one frame per pull\n", members.dir.c_str(),
                 manifest.NT);
    return over(driver::openJpgDir(jpgDir, manifest.NT, manifest.W, manifest.H), ahead, back);
  }

  // Checked before openMp4 so that the error can name both members that were looked for.
  if (!fileOpens(mp4Path))
    throw std::runtime_error("this bundle carries neither a populated " + members.dir + "/ nor " + members.mp4 + " (" +
                             mp4Path + ") — there is no driver video to play. REFUSING to create a session.");
  // Opened before logging because the message includes source->name(), which is known only once a
  // decoder has been chosen, and because a size or frame count mismatch should throw before
  // success is reported.
  std::unique_ptr<driver::Source> source = driver::openMp4(mp4Path, manifest.NT, manifest.W, manifest.H);
  zu::log::info(
               "[zu-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) — no frame of the "
               "driver is expanded ahead of the paste\n",
               members.mp4.c_str(), source->name().c_str(), manifest.NT, manifest.W, manifest.H, ahead < 1 ? 1 : ahead,
               back < 0 ? 0 : back);
  // From here the cursor owns the source and starts decoding ahead immediately.
  return over(std::move(source), ahead, back);
}

}  // namespace zu
