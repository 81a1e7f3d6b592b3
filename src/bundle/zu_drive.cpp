#include "bundle/zu_drive.h"

#include <stdexcept>

#include "bundle/zu_members.h"

namespace zu {

Drive loadDrive(const Manifest& m) {
  if (m.frames < 0) throw std::runtime_error(kBadDriveFramesMessage);
  const size_t n = size_t(m.frames);
  Drive d;
  d.xs = readRawF32(resolveMember(m.dir, "drive/xs.f32"), n * kKeypointFloats);
  d.xd = readRawF32(resolveMember(m.dir, "drive/xd.f32"), n * kKeypointFloats);
  d.si = readRawI32(resolveMember(m.dir, "drive/si.i32"), n);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  d.n = m.frames;
  return d;
}

}  // namespace zu
