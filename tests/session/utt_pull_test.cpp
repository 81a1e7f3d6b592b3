// Two host threads pull from one session while a third interrupts it: pulls copy frames out
// beside the session's own threads, so each frame must reach exactly one puller, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "utt_fixture.h"

namespace zu::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(UttPull, ConcurrentPullsTakeEachFrameOnceAndWhole) {
  CtxPtr ctx(openContext());
  CtxPtr ref(openContext());
  std::vector<std::vector<uint8_t>> driver;
  for (int i = 0; i < kUttNt; ++i) driver.push_back(driverFrame(ref.c, i));
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = 0.05;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();

  // until enough frames of both kinds were checked; the deadline only bounds slow builds
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  constexpr long kEnough = 80;
  std::atomic<bool> done{false};
  const std::vector<int16_t> pcm = speechPcm(16000, 5);
  std::thread speaker([&] {
    // an utterance, pulled for a while, then an interrupt and idle frames, again and again
    while (!done) {
      zu_utt_push_audio(s.s, pcm.data(), int(pcm.size()));
      zu_utt_end_utterance(s.s);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      zu_utt_interrupt(s.s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::mutex mu;
  std::vector<uint64_t> serials;
  long idleChecked = 0, speech = 0;
  auto puller = [&] {
    std::vector<uint8_t> rgb(kUttFrameBytes);
    zu_utt_frame_info info{};
    uint64_t last = 0;
    bool any = false;
    while (!done && Clock::now() < deadline) {
      if (zu_utt_pull_frame(s.s, rgb.data(), rgb.size(), &info) != 1) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_TRUE(!any || info.serial > last) << "one puller's frames come in delivery order";
      any = true;
      last = info.serial;
      ASSERT_GE(info.frame, 0);
      ASSERT_LT(info.frame, kUttNt);
      const bool whole = info.kind != 0 || rgb == driver[size_t(info.frame)];
      EXPECT_TRUE(whole) << "idle frame " << info.serial << " differs from driver frame " << info.frame;
      std::lock_guard<std::mutex> lock(mu);
      serials.push_back(info.serial);
      idleChecked += info.kind == 0;
      speech += info.kind == 1;
      if (idleChecked >= kEnough && speech >= kEnough) done = true;
    }
  };
  std::thread second(puller);
  puller();
  second.join();
  done = true;
  speaker.join();

  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::adjacent_find(serials.begin(), serials.end()), serials.end()) << "a frame reached both pullers";
  EXPECT_GE(idleChecked, kEnough) << "within the deadline";
  EXPECT_GE(speech, kEnough) << "within the deadline";
}

}  // namespace
}  // namespace zu::test
