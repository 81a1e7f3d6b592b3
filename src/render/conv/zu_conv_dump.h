// Stage tensors of the convolution backend written for inspection: when ZU_CONV_DUMP names a
// directory, each tensor of the first item goes there as raw little-endian floats "<name>.f32".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "render/conv/zu_conv_layers.h"

namespace zu::conv {

class StageDump {
 public:
  // Reads ZU_CONV_DUMP once.
  StageDump();
  bool enabled() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  void floats(const char* name, const float* data, size_t count) const;
  void halves(const char* name, const uint16_t* data, size_t count) const;
  // The first `channels` planes' interiors, plane after plane.
  void planes(const char* name, const Planes& p, int firstChannel, int channels) const;

 private:
  std::string dir_;
};

}  // namespace zu::conv
