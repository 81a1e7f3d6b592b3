#include "bundle/zu_drive.h"

#include <stdexcept>
#include <string>

#include "base/zu_finite.h"
#include "bundle/zu_members.h"

namespace zu {

namespace {

// Refuses a keypoint table with a value that is not a finite number: the director would render
// it as a crop of NaN and report success.
void requireFiniteRows(const std::vector<float>& rows, const char* member) {
  const std::string where = nonFiniteKeypoint(rows.data(), rows.size());
  if (!where.empty())
    throw std::runtime_error(std::string("drive: ") + member + " " + where + " — refusing the drive tables");
}

}  // namespace

Drive loadDrive(const Manifest& m) {
  if (m.frames < 0) throw std::runtime_error(kBadDriveFramesMessage);
  const size_t n = size_t(m.frames);
  Drive d;
  d.xs = readRawF32(resolveMember(m.dir, "drive/xs.f32"), n * kKeypointFloats);
  d.xd = readRawF32(resolveMember(m.dir, "drive/xd.f32"), n * kKeypointFloats);
  requireFiniteRows(d.xs, "drive/xs.f32");
  requireFiniteRows(d.xd, "drive/xd.f32");
  d.si = readRawI32(resolveMember(m.dir, "drive/si.i32"), n);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  d.n = m.frames;
  return d;
}

}  // namespace zu
