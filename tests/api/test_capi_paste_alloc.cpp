// A warm paste makes no heap allocation, through the compositor and through zu_paste_crop's
// compositing step. (The compose test binary already replaces operator new for the pool's own
// check, so this count lives in the API binary.)
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/allocation_counter.h"
#include "compose/zu_paste.h"

namespace {

TEST(PasteAllocations, WarmCompositeAllocatesNothingInAnyMode) {
  const int side = 96, W = 320, H = 240;
  std::vector<uint8_t> mask(size_t(side) * side);
  std::vector<float> crop(size_t(3) * side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const float r = std::hypot(x - 47.5f, y - 47.5f) / 48.0f;
      mask[size_t(y) * side + x] = uint8_t(255.0f * std::fmin(std::fmax((1.0f - r) / 0.2f, 0.0f), 1.0f));
      for (int c = 0; c < 3; ++c) crop[size_t(c) * side * side + size_t(y) * side + x] = 0.5f + 0.4f * std::sin(0.2f * x + c);
    }
  const float wide[6] = {2.1f, -0.3f, 60.0f, 0.3f, 2.1f, 10.0f};
  const float small[6] = {0.9f, 0.1f, 20.0f, -0.1f, 0.9f, 30.0f};
  for (const char* fast : {"0", "1", "2"}) {
    setenv("ZU_PASTE_FAST", fast, 1);
    zu::Paste paste(mask, side, zu::Unsharp{1.3f, 2.0f, 7});
    unsetenv("ZU_PASTE_FAST");
    std::vector<uint8_t> frame(size_t(W) * H * 3, 40);
    paste.composite(crop.data(), 255.0f, wide, frame.data(), W, H);  // warm: the widest box
    EXPECT_EQ(zu::testcommon::allocationsDuring([&] {
                for (int k = 0; k < 3; ++k)
                  for (const float* M : {wide, small}) paste.composite(crop.data(), 255.0f, M, frame.data(), W, H);
              }),
              0)
        << "ZU_PASTE_FAST=" << fast;
  }
}

}  // namespace
