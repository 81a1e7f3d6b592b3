// The bank track decoder (FFmpeg from memory). The first byte picks the donor count and the band
// size the sidecar would declare; the rest is the track.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "zezezod/zu_bankdec_ff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (size < 1) return 0;
  const int n = 1 + (data[0] & 3);
  const int h = (data[0] & 4) ? 16 : 8, w = (data[0] & 8) ? 32 : 16;
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  try {
    zu::tessera::decodeBankTrack(data + 1, size - 1, n, h, w, order);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
