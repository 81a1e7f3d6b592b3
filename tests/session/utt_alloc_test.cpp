// A warm session allocates nothing per frame of its own on the inline and the pipelined paste
// roads: idle frames on a bundle whose driver video decodes without C++ allocations run the run
// thread, the hand-off, the paste thread, the output ring and the pulls, and nothing else.
// (Speech frames add the director's ONNX Runtime run and the audio engine, which allocate inside
// those libraries; they are not counted here.) This file replaces the binary's operator new
// through the shared allocation counter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/allocation_counter.h"
#include "common/env_guard.h"
#include "render/test_renderer_kit.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::allocationsDuring;
using testcommon::EnvGuard;

class UttAllocations : public ::testing::TestWithParam<const char*> {};

std::vector<uint8_t>& frameBuffer() {
  static std::vector<uint8_t> b(kUttFrameBytes);
  return b;
}

// Pulls n frames into a buffer made beforehand; false when one did not come.
bool pullN(zu_utt* s, int n, zu_utt_frame_info* last) {
  for (int k = 0; k < n; ++k) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (zu_utt_pull_frame(s, frameBuffer().data(), kUttFrameBytes, last) != 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

TEST_P(UttAllocations, WarmIdleFramesAllocateNothing) {
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(GetParam()));
  static const std::string mp4 = sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 10 --driver mp4");
  CtxPtr ctx(zu_create(mp4.c_str(), "render", 1, ""));
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  // the driver alone: no allocation per frame once its frames are resident
  for (int k = 0; k < 2 * kUttNt; ++k) zu_target_frame(ctx.c, k % kUttNt);
  ASSERT_EQ(allocationsDuring([&] {
              for (int k = 0; k < 4 * kUttNt; ++k) zu_target_frame(ctx.c, k % kUttNt);
            }),
            0);
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  zu_utt_frame_info info{};
  ASSERT_TRUE(pullN(s.s, 2 * kUttNt, &info));  // every driver frame decoded once
  bool ok = false;
  EXPECT_EQ(allocationsDuring([&] { ok = pullN(s.s, 4 * kUttNt, &info); }), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.kind, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UttAllocations, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '0' ? "inline" : "pipelined");
                         });

}  // namespace
}  // namespace zu::test

