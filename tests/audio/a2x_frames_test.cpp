// The per-frame row windows the engine keeps: frame numbers survive releases, and a read
// behind the retained window is refused with the stream's message.
#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/zu_a2x_frames.h"

namespace zu::a2x {
namespace {

TEST(A2xFrames, ReleasesOnlyWithHysteresisAndRefusesReadsBehindTheWindow) {
  FrameRows rows(3);
  rows.extendTo(300);
  for (int f = 0; f < 300; ++f) rows.row(f, "feat frame")[2] = static_cast<float>(f);
  rows.releaseBefore(127, 128);  // 127 frames could go: kept
  EXPECT_EQ(rows.first(), 0);
  rows.releaseBefore(200, 128);
  EXPECT_EQ(rows.first(), 200);
  EXPECT_EQ(rows.end(), 300);
  EXPECT_EQ(rows.row(250, "feat frame")[2], 250.0f);
  for (const char* what : {"feat frame", "encoder band", "decoder frame"}) {
    try {
      rows.row(199, what);
      ADD_FAILURE() << "read behind the window was served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("stream read behind the retained window (") + what + ")");
    }
  }
  EXPECT_THROW(rows.row(300, "decoder frame"), std::runtime_error);
  rows.releaseBefore(1000, 128);  // clamped to the 100 rows held: under the hysteresis, kept
  EXPECT_EQ(rows.first(), 200);
  rows.releaseBefore(1000, 64);
  EXPECT_EQ(rows.first(), 300);
  rows.reset();
  EXPECT_EQ(rows.first(), 0);
  EXPECT_EQ(rows.end(), 0);
}

}  // namespace
}  // namespace zu::a2x
