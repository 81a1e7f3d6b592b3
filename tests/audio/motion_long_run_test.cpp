// A long live stream through the motion engine: ten minutes of speech in 20 ms pushes, pulled as
// it goes, must keep the resident size flat once the first ten seconds are through.
#include <gtest/gtest.h>

#include <vector>

#include "a2x_fixture.h"
#include "audio/zu_motion_engine.h"
#include "common/sanitizer.h"
#include "motion_fixture.h"
#include "zu/zu_motion.h"

namespace zu::test {
namespace {

using motion::kKp;

// Pulls everything ready now into fixed buffers; returns the frame count.
int drain(zu_motion* m) {
  int idx[8];
  float xs[8 * kKp], xd[8 * kKp];
  int total = 0;
  for (int n; (n = zu_motion_pull(m, idx, xs, xd, 8)) > 0;) total += n;
  return total;
}

TEST(MotionLongRun, TenMinuteStreamKeepsMemoryBounded) {
  if (zu::testcommon::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident: the resident size says nothing here";
  MotionPtr m(zu_motion_create(motionKit().c_str(), 1, nullptr));
  ASSERT_NE(m, nullptr) << zu_motion_last_error();
  const int second = 16000, push = 320;  // 20 ms at 16 kHz
  const std::vector<float> chunk = speech(second, 77);
  ResidentWatch resident;
  int pulled = 0;
  for (int s = 1; s <= 600; ++s) {
    for (int at = 0; at < second; at += push) {
      ASSERT_EQ(zu_motion_push(m.get(), chunk.data() + at, push), 1) << zu_motion_last_error();
      pulled += drain(m.get());
    }
    resident.afterSecond(s);
  }
  zu_motion_finish(m.get());
  pulled += drain(m.get());
  EXPECT_EQ(zu_motion_total(m.get()), 600 * 25);
  EXPECT_EQ(pulled, 600 * 25) << zu_motion_last_error();
  // Flat: kept audio, conditioning or motion rows for the whole stream would grow with every
  // second.
  resident.expectFlat("motion engine");
}

}  // namespace
}  // namespace zu::test
