// Writing the convolution backend's stage tensors.
#include "render/conv/zu_conv_dump.h"

#include <cstdio>
#include <vector>

#include "base/zu_env.h"
#include "base/zu_fs.h"
#include "base/zu_half.h"
#include "base/zu_log.h"

namespace zu::conv {

StageDump::StageDump() {
  if (const char* d = env::nonEmpty("ZU_CONV_DUMP")) dir_ = d;
}

void StageDump::floats(const char* name, const float* data, size_t count) const {
  if (dir_.empty()) return;
  fs::mkdirs(dir_);
  const std::string path = dir_ + "/" + name + ".f32";
  // Written under a temporary name and renamed once complete, so a failed or partial write never
  // appears as a finished .f32 file.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(data, sizeof(float), count, f) == count;
  // Closing flushes buffered data, so a full disk may show up only here; a failed close counts as
  // a failed write.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return;
  std::remove(tmp.c_str());
  zu::log::warn("[zu] zu_conv: could not write the stage dump %s\n", path.c_str());
}

void StageDump::halves(const char* name, const uint16_t* data, size_t count) const {
  // Tested before allocating, so a disabled dump costs no widened copy.
  if (dir_.empty()) return;
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = half::toFloat(data[i]);
  floats(name, v.data(), count);
}

void StageDump::planes(const char* name, const Planes& p, int firstChannel, int channels) const {
  if (dir_.empty()) return;
  const size_t plane = size_t(p.h) * p.w;
  // Planes are packed back to back: e0_relu takes 96 channels from 144 on, each 32 x 32, giving 96
  // * 1024 = 98304 floats.
  std::vector<float> v(plane * channels);
  for (int c = 0; c < channels; ++c) p.copyPlane(firstChannel + c, v.data() + plane * c);
  floats(name, v.data(), v.size());
}

}  // namespace zu::conv
