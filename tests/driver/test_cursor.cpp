// The driver cursor over an in-memory source: ring, history, seeks, wrap-around and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/zu_driver.h"
#include "fake_source.h"
#include "common/error_of.h"

namespace {

using zu::testcommon::errorOf;

using zu_test::FakeCounters;
using zu_test::FakeSource;

// A fake in-memory source is wrapped in a real cursor, and the tests below pull frames from it and
// compare frame bytes, positions and counters. Each fake frame is filled with its own index, so
// one byte tells which frame arrived. The counters are shared between the fixture and the source,
// which lets a test watch the decode thread while the cursor owns the source. The setup hook runs
// before the source is moved into the cursor, so its failure switches are set before any decoding.
// A negative frames value means the member holds exactly nt frames.
struct Fixture {
  std::shared_ptr<FakeCounters> counters = std::make_shared<FakeCounters>();
  std::unique_ptr<zu::DriverCursor> cursor;

  explicit Fixture(int nt, int ahead = 2, int back = 11, int frames = -1,
                   const std::function<void(FakeSource&)>& setup = nullptr) {
    auto src = std::make_unique<FakeSource>(nt, frames < 0 ? nt : frames, counters);
    if (setup) setup(*src);
    cursor = zu::DriverCursor::over(std::move(src), ahead, back);
  }
};

// The two pulls past the end of 30 frames return 0 and 1, which leaves position() at 2. The wrap
// must show up as one rewind and no seek.
TEST(DriverCursor, SequentialPullsWrapAroundTheLoop) {
  const int nt = 30;
  Fixture fx(nt);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k < nt + 2; ++k) {
    const int index = fx.cursor->pull(frame.data());
    ASSERT_EQ(index, k % nt);
    ASSERT_EQ(frame[0], k % nt);
    // The last byte is checked as well as the first, so a partly filled frame would be noticed.
    ASSERT_EQ(frame.back(), k % nt);
  }
  EXPECT_EQ(fx.cursor->position(), 2);
  EXPECT_EQ(fx.cursor->seeks(), 0u);
  EXPECT_EQ(fx.counters->seeks.load(), 0);
  EXPECT_EQ(fx.counters->rewinds.load(), 1) << "the source rewinds once at the end of the loop";
}

TEST(DriverCursor, HistoryServesShortBackwardJumpsWithoutADecoderSeek) {
  Fixture fx(40);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k <= 20; ++k) ASSERT_EQ(fx.cursor->pull(frame.data()), k);
  // The decode thread fills its look-ahead (frames 21 and 22) on its own time: let it finish
  // before counting, so only decodes caused by the jumps below are seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline turns a stalled decode thread into a failed count below instead of an endless
  // wait.
  while (fx.counters->nexts.load() < 23 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int decodedBefore = fx.counters->nexts.load();
  // Pulls 0 to 20 take 21 frames and the look-ahead adds 2, so the source has been asked 23 times.
  EXPECT_EQ(decodedBefore, 23) << "frames 0..20 taken and a look-ahead of two";
  EXPECT_EQ(fx.cursor->pullAt(15, frame.data()), 15);
  EXPECT_EQ(frame[0], 15);
  EXPECT_EQ(fx.cursor->seeks(), 0u);
  // The oldest frame of the history window (the frame taken last and 11 before it).
  EXPECT_EQ(fx.cursor->pullAt(10, frame.data()), 10);
  EXPECT_EQ(fx.cursor->seeks(), 0u);
  EXPECT_EQ(fx.counters->nexts.load(), decodedBefore) << "history frames are not decoded again";
  // Sequential reading continues from the frame after the history hit.
  EXPECT_EQ(fx.cursor->pull(frame.data()), 11);
  EXPECT_EQ(fx.cursor->seeks(), 0u);
}

// After frame 20, frame 3 lies 17 back, outside a history of 11. After frame 9 the look-ahead
// reaches only to 11, so 35 needs a second seek.
TEST(DriverCursor, AJumpOutsideTheRingIsExactlyOneDecoderSeek) {
  Fixture fx(40);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k <= 20; ++k) fx.cursor->pull(frame.data());
  EXPECT_EQ(fx.cursor->pullAt(3, frame.data()), 3);
  EXPECT_EQ(frame[0], 3);
  EXPECT_EQ(fx.cursor->seeks(), 1u);
  // Reading on from there costs nothing more.
  for (int k = 4; k < 10; ++k) ASSERT_EQ(fx.cursor->pull(frame.data()), k);
  EXPECT_EQ(fx.cursor->seeks(), 1u);
  // Forward jump beyond the look-ahead.
  EXPECT_EQ(fx.cursor->pullAt(35, frame.data()), 35);
  EXPECT_EQ(frame[0], 35);
  EXPECT_EQ(fx.cursor->seeks(), 2u);
  // The cursor's own count must match the calls the source really received, so no seek is hidden
  // or made twice.
  EXPECT_EQ(fx.counters->seeks.load(), 2);
}

// The wait for five next() calls matters: the fake counts a call on entry, so a count of 5 means
// the calls for frames 0 to 3 have returned and frame 3 can be served without a seek.
TEST(DriverCursor, ForwardJumpsWithinTheLookAheadNeedNoSeek) {
  Fixture fx(40, /*ahead=*/4, /*back=*/2);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  fx.cursor->pull(frame.data());  // frame 0; 1..4 decode ahead
  while (fx.counters->nexts.load() < 5) std::this_thread::yield();
  EXPECT_EQ(fx.cursor->pullAt(3, frame.data()), 3);
  EXPECT_EQ(frame[0], 3);
  EXPECT_EQ(fx.cursor->seeks(), 0u);
}

// The valid range is 0 to NT-1. Both pullAt and seek report a bad index with the same seek(...)
// text, and unlike a decode failure this error does not stick.
TEST(DriverCursor, PullAtOutsideTheRangeIsRefused) {
  Fixture fx(12);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  EXPECT_EQ(errorOf([&] { fx.cursor->pullAt(12, frame.data()); }), "zu_driver: seek(12) outside [0,12)");
  EXPECT_EQ(errorOf([&] { fx.cursor->seek(-1); }), "zu_driver: seek(-1) outside [0,12)");
  // A refused seek leaves the cursor healthy.
  EXPECT_EQ(fx.cursor->pull(frame.data()), 0);
}

TEST(DriverCursor, AMutableTakeIsNeverServedAgainFromTheRing) {
  Fixture fx(40);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k < 5; ++k) fx.cursor->pull(frame.data());
  int index = -1;
  // The pointer leads into the cursor's own slot, not to a copy, so whatever the consumer writes
  // there stays in the ring.
  uint8_t* writable = fx.cursor->pullMut(&index);
  ASSERT_EQ(index, 5);
  writable[0] = 200;  // the consumer scribbles on the lent frame
  fx.cursor->pull(frame.data());  // 6
  // Frame 5 is only one step behind frame 6 and well within the history of 11. The seek counted
  // below therefore comes from the mutable take alone.
  EXPECT_EQ(fx.cursor->pullAt(5, frame.data()), 5);
  EXPECT_EQ(frame[0], 5) << "frame 5 must be decoded anew, not served from the scribbled slot";
  EXPECT_EQ(fx.cursor->seeks(), 1u);
  // An earlier read-only frame is below the pin as well.
  EXPECT_EQ(fx.cursor->pullAt(2, frame.data()), 2);
  EXPECT_EQ(fx.cursor->seeks(), 2u);
}

TEST(DriverCursor, ASwappedFrameChangesHandsWithoutACopyAndIsDecodedAnewWhenAskedAgain) {
  Fixture fx(12);
  std::vector<uint8_t> mine(fx.cursor->frameBytes(), 99);
  const uint8_t* former = mine.data();
  // The vector trades storage with the ring: the caller leaves with the decoded frame and the
  // cursor keeps the buffer full of 99s.
  fx.cursor->pullSwapAt(3, mine);
  ASSERT_EQ(mine.size(), fx.cursor->frameBytes());
  EXPECT_NE(mine.data(), former) << "the frame's own storage changes hands";
  EXPECT_EQ(mine[0], 3);
  EXPECT_EQ(mine.back(), 3);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int want = 4; want < 8; ++want) ASSERT_EQ(fx.cursor->pull(frame.data()), want);
  // The count is read here because the first jump to frame 3 is not checked for a seek of its own;
  // only the difference matters.
  const uint64_t seeks = fx.cursor->seeks();
  ASSERT_EQ(fx.cursor->pullAt(3, frame.data()), 3);
  EXPECT_EQ(frame[0], 3);
  EXPECT_EQ(fx.cursor->seeks(), seeks + 1) << "a swapped frame is never served again from the ring";
  // The cursor decodes into the storage it was given before serving it: loops of sequential
  // pulls, over every slot of the ring, never show the 99s it held.
  for (int k = 0; k < 30; ++k) {
    // The last frame served was 3, so the pulls go on from 4 and wrap at 12: k = 7 gives 11 and k
    // = 8 gives 0. Thirty pulls pass more than twice over the 14 slots.
    const int want = (4 + k) % 12;
    ASSERT_EQ(fx.cursor->pull(frame.data()), want);
    ASSERT_EQ(frame[0], want);
    ASSERT_EQ(frame.back(), want);
  }
  // Storage of another size is brought to the frame's size first.
  std::vector<uint8_t> empty;
  fx.cursor->pullSwapAt(5, empty);
  ASSERT_EQ(empty.size(), fx.cursor->frameBytes());
  EXPECT_EQ(empty[0], 5);
}

// Every lending call must report the index of the frame it points to, and position() is one past
// the last take whichever call made it, here 2 + 1 = 3.
TEST(DriverCursor, LentPointersAndIndicesAgree) {
  Fixture fx(10);
  int index = -1;
  const uint8_t* p = fx.cursor->pull(&index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(p[0], 0);
  p = fx.cursor->pullAt(7, &index);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(p[3], 7);
  uint8_t* m = fx.cursor->pullMutAt(2, &index);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(fx.cursor->position(), 3);
}

// The source holds 11 frames but claims 12. The look-ahead meets the end before the consumer does,
// yet frames 0 to 10 must still be delivered; the error surfaces only when frame 11 is due.
TEST(DriverCursor, AShortMemberFailsWithTheEndedAfterMessage) {
  Fixture fx(12, 2, 11, /*frames=*/11);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k < 11; ++k) ASSERT_EQ(fx.cursor->pull(frame.data()), k);
  const std::string want =
      "zu_driver: fake ended after 11 frames, the manifest says NT=12 — a short driver is a session that stops part "
      "way through the loop, refusing";
  EXPECT_EQ(errorOf([&] { fx.cursor->pull(frame.data()); }), want);
  // A failed cursor keeps throwing the same first error from every operation.
  EXPECT_EQ(errorOf([&] { fx.cursor->pull(frame.data()); }), want);
  // Frame 3 had already been decoded, but a failed cursor refuses it too instead of serving it
  // from history.
  EXPECT_EQ(errorOf([&] { fx.cursor->pullAt(3, frame.data()); }), want);
  EXPECT_EQ(errorOf([&] { fx.cursor->seek(0); }), want);
}

// The fault happens on the decode thread and has to reach the consumer's thread through each kind
// of pull, with the driver's prefix added to the source's text.
TEST(DriverCursor, ASourceThatThrowsOnTheFirstFrameFailsEveryPull) {
  Fixture fx(12, 2, 11, -1, [](FakeSource& s) { s.throwAt = 0; });
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  const std::string want = "zu_driver: fake decode fault at 0";
  EXPECT_EQ(errorOf([&] { fx.cursor->pull(frame.data()); }), want);
  int index = -1;
  EXPECT_EQ(errorOf([&] { fx.cursor->pull(&index); }), want);
  EXPECT_EQ(errorOf([&] { fx.cursor->pullMutAt(5, &index); }), want);
  EXPECT_EQ(fx.counters->nexts.load(), 1) << "the decode thread stops at its first failure";
}

// Frame 30 is far beyond the look-ahead of 2, so the request must go through the source's seek.
// The plain pull afterwards gets the same stored error.
TEST(DriverCursor, ADecoderSeekFailureIsReported) {
  Fixture fx(40, 2, 2, -1, [](FakeSource& s) { s.seekThrows = true; });
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  EXPECT_EQ(errorOf([&] { fx.cursor->pullAt(30, frame.data()); }), "zu_driver: seek failed: fake seek fault");
  EXPECT_EQ(errorOf([&] { fx.cursor->pull(frame.data()); }), "zu_driver: seek failed: fake seek fault");
}

TEST(DriverCursor, LookAheadAndHistoryAreClamped) {
  // ahead 0 -> 1, back -5 -> 0: two slots.
  Fixture fx(10, 0, -5);
  // Slots are look-ahead + history + 1 for the frame taken: 1 + 0 + 1 = 2 here and 2 + 11 + 1 = 14
  // below. The extra 100 is what the fake reports as its own memory.
  EXPECT_EQ(fx.cursor->residentBytes(), 2 * fx.cursor->frameBytes() + 100);
  Fixture wide(10, 2, 11);
  EXPECT_EQ(wide.cursor->residentBytes(), 14 * wide.cursor->frameBytes() + 100);
  // With no history, stepping back one frame is a decoder seek.
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  for (int k = 0; k < 4; ++k) fx.cursor->pull(frame.data());
  EXPECT_EQ(fx.cursor->pullAt(2, frame.data()), 2);
  EXPECT_EQ(fx.cursor->seeks(), 1u);
  // Re-reading the frame just taken is still free: it is the one frame history 0 keeps.
  EXPECT_EQ(fx.cursor->pullAt(2, frame.data()), 2);
  EXPECT_EQ(fx.cursor->seeks(), 1u);
}

TEST(DriverCursor, SeekSetsThePositionOfTheNextPull) {
  Fixture fx(20);
  std::vector<uint8_t> frame(fx.cursor->frameBytes());
  fx.cursor->seek(9);
  // The position changes as soon as seek returns, before any frame has been pulled.
  EXPECT_EQ(fx.cursor->position(), 9);
  EXPECT_EQ(fx.cursor->pull(frame.data()), 9);
  EXPECT_EQ(frame[0], 9);
  EXPECT_EQ(fx.cursor->position(), 10);
  // Frame 19 is the last of 20, so the pull after it must wrap to 0.
  fx.cursor->seek(19);
  EXPECT_EQ(fx.cursor->pull(frame.data()), 19);
  EXPECT_EQ(fx.cursor->pull(frame.data()), 0);
}

TEST(DriverCursor, DestroyingACursorWithAFullRingReturns) {
  auto fx = std::make_unique<Fixture>(50, 3, 4);
  while (fx->counters->nexts.load() < 3) std::this_thread::yield();  // ring full, thread waiting
  // The cursor is destroyed on another thread so that the wait can have a limit. The future is
  // declared after fx and its destructor waits for the task, so fx outlives the lambda that refers
  // to it.
  auto done = std::async(std::launch::async, [&] { fx.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the decode thread did not stop";
}

TEST(DriverCursor, ManyRandomRequestsAlwaysReturnTheFrameAsked) {
  Fixture fx(25, 2, 11);
  std::vector<uint8_t> frame(fx.cursor->frameBytes()), swapped(fx.cursor->frameBytes());
  // The fixed seed gives the same request sequence on every run, so a failure can be repeated.
  // Unsigned overflow in the update wraps by definition.
  uint32_t state = 7;
  for (int k = 0; k < 400; ++k) {
    state = state * 1664525u + 1013904223u;
    // The top byte picks the operation and the middle bits the frame: 0 is pullAt, 1 pullMut, 2
    // and 3 a plain pull, 4 pullSwapAt. The first state is 1025555898, whose top byte 61 gives r =
    // 1, a mutable pull of frame 0.
    const int r = static_cast<int>(state >> 24) % 5;
    const int f = static_cast<int>((state >> 8) % 25);
    if (r == 0) {
      ASSERT_EQ(fx.cursor->pullAt(f, frame.data()), f);
      ASSERT_EQ(frame[0], f);
    } else if (r == 4) {
      // The same vector goes back into the ring at each swap, so storage from earlier swaps keeps
      // circulating and stale contents would be caught here.
      fx.cursor->pullSwapAt(f, swapped);
      ASSERT_EQ(swapped[0], f);
      ASSERT_EQ(swapped.back(), f);
    } else {
      const int want = fx.cursor->position();
      int index = -1;
      const uint8_t* p = r == 1 ? fx.cursor->pullMut(&index) : fx.cursor->pull(&index);
      ASSERT_EQ(index, want);
      ASSERT_EQ(p[0], want);
    }
  }
}

}  // namespace
