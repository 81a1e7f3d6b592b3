// The real-time figures of a live run: late ticks while speaking, longest gaps, speech rate.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "zu_live_pace.h"

namespace zu::tool {
namespace {

// One clock tick: a frame delivered at tMs (kind, seq) or, with kind -1, a tick without one.
struct Tick {
  double tMs;
  int kind, seq;
};

struct PaceCase {
  const char* name;
  std::vector<Tick> ticks;
  int late;
  double longestGapMs, longestSpeechGapMs, speechFps;
};
void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, CountsLateTicksAndGapsTheWayAHostSeesThem) {
  const PaceCase& c = GetParam();
  LivePace pace;
  for (const Tick& t : c.ticks) {
    if (t.kind < 0) pace.missed();
    else pace.delivered(t.tMs, t.kind, t.seq);
  }
  EXPECT_EQ(pace.lateWhileSpeaking(), c.late);
  EXPECT_DOUBLE_EQ(pace.longestGapMs(), c.longestGapMs);
  EXPECT_DOUBLE_EQ(pace.longestSpeechGapMs(), c.longestSpeechGapMs);
  EXPECT_NEAR(pace.speechFps(), c.speechFps, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Pace,
    ::testing::Values(
        PaceCase{"nothing", {}, 0, 0, 0, 0},
        PaceCase{"on_time", {{0, 0, -1}, {40, 1, 0}, {80, 1, 1}, {120, 1, 2}, {160, 2, -1}}, 0, 40, 40, 25},
        // Two ticks found nothing between speech frames 1 and 2: both are late, the gap is 120 ms.
        PaceCase{"late_in_speech",
                 {{0, 1, 0}, {40, 1, 1}, {80, -1, -1}, {120, -1, -1}, {160, 1, 2}, {200, 1, 3}},
                 2, 120, 120, 15},
        // Empty ticks before the first speech frame and after the last one are not late speech.
        PaceCase{"waiting_before_and_after",
                 {{0, 0, -1}, {40, -1, -1}, {80, -1, -1}, {120, 1, 0}, {160, 1, 1}, {200, 2, -1}, {240, -1, -1},
                  {280, 0, -1}},
                 0, 120, 40, 25},
        // A tick missed after the last speech frame is not charged to speech even when the ramp follows.
        PaceCase{"missed_before_ramp", {{0, 1, 0}, {40, 1, 1}, {80, -1, -1}, {120, 2, -1}}, 0, 80, 40, 25},
        // An interrupt: the second utterance starts over at seq 0; its gap to the ramp is no speech gap.
        PaceCase{"two_utterances",
                 {{0, 1, 0}, {40, 1, 1}, {80, 2, -1}, {120, 1, 0}, {140, -1, -1}, {200, 1, 1}},
                 1, 80, 80, 2 * 1000.0 / 120},
        // A speech frame whose seq does not follow (a frame of the utterance was dropped) opens a new run.
        PaceCase{"seq_break", {{0, 1, 0}, {40, 1, 1}, {80, -1, -1}, {120, 1, 5}, {160, 1, 6}}, 0, 80, 40, 25}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zu::tool
