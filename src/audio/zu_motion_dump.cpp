/*
 * Writes float arrays to a directory taken from the environment, and does nothing when none is
 * set. Whole arrays go through a temporary file and a rename, while per-frame values are appended
 * straight to four running files.
 */
#include "audio/zu_motion_dump.h"

#include <cstdio>
#include <string>

#include "audio/zu_motion_files.h"
#include "base/zu_env.h"
#include "base/zu_fs.h"
#include "base/zu_log.h"

namespace zu::motion {
namespace {

bool writeAll(const std::string& path, const char* mode, const float* values, size_t count) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return false;
  const bool wrote = std::fwrite(values, sizeof(float), count, f) == count;
  // fclose runs even after a short write, and its result counts because buffered data may fail to
  // reach the disk only then.
  return std::fclose(f) == 0 && wrote;
}

}  // namespace

MotionDump::MotionDump() {
  if (const char* d = env::nonEmpty("ZU_MOTION_DUMP")) {
    dir_ = d;
    // dir_ stays set after this failure, so enabled() remains true and later writes log their own
    // warnings.
    if (!fs::mkdirs(dir_)) zu::log::warn("[zu_motion] ZU_MOTION_DUMP=%s cannot be created; dumps will fail\n", d);
  }
}

void MotionDump::write(const char* name, const float* values, size_t count) const {
  if (dir_.empty()) return;
  const std::string path = dir_ + "/" + name, tmp = path + ".tmp";
  if (!writeAll(tmp, "wb", values, count) || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    zu::log::warn("[zu_motion] dump %s could not be written\n", path.c_str());
  }
}

void MotionDump::appendFrame(const float* xs, const float* xd, const float* xsla, const float* xdla, bool first) const {
  if (dir_.empty()) return;
  const char* mode = first ? "wb" : "ab";
  const std::pair<const char*, const float*> files[] = {{"xs.bin", xs}, {"xd.bin", xd}, {"xsla.bin", xsla}, {"xdla.bin", xdla}};
  for (const auto& [name, values] : files)
    if (!writeAll(dir_ + "/" + name, mode, values, kKp)) zu::log::warn("[zu_motion] dump %s/%s could not be written\n", dir_.c_str(), name);
}

}  // namespace zu::motion
