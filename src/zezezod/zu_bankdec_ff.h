// Decodes a teeth bank's reference track (an in-memory video) into donor-ordered RGB24 bands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zu/zu.h"  // ZU_API

// Hosts call these two directly (C++ linkage), so they are exported from the shared library.
namespace zu::tessera {

// Track frame k holds donor track_order[k]. Returns n * h * w * 3 bytes: donor d's band of h
// rows of w RGB pixels at offset d * h * w * 3. Refuses (std::runtime_error) every disagreement
// between the track, the band geometry and track_order; nothing partial is returned.
ZU_API std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int h, int w,
                                            const std::vector<int>& track_order);

// "libavcodec <major.minor.micro> / <configure line>" of the decoder build serving the bank.
ZU_API std::string bankDecoderBuild();

}  // namespace zu::tessera
