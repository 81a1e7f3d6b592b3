// The sound a pulled frame of the live session carries in the clip.
#include <gtest/gtest.h>

#include "zu_live_clip.h"

namespace zu::tool {
namespace {

struct Pull {
  int kind, seq;
  size_t first;
  int count;
};

void expectSpans(LiveClipAudio& clip, const std::vector<Pull>& pulls) {
  for (size_t i = 0; i < pulls.size(); ++i) {
    const auto span = clip.frame(pulls[i].kind, pulls[i].seq);
    EXPECT_EQ(span.count, pulls[i].count) << "pull " << i;
    if (span.count > 0) EXPECT_EQ(span.first, pulls[i].first) << "pull " << i;
  }
}

TEST(LiveClipAudio, SpeechFramesCarryTheirUtterancesSamplesOthersSilence) {
  LiveClipAudio clip(2000, 640);  // 3 whole frames and 80 samples
  expectSpans(clip, {{0, -1, 0, 0}, {1, 0, 0, 640}, {1, 1, 640, 640}, {1, 2, 1280, 640}, {1, 3, 1920, 80},
                     {2, -1, 0, 0}, {0, -1, 0, 0}});
}

TEST(LiveClipAudio, AnInterruptStartsTheNextUtterancesAudioWhereItHappened) {
  LiveClipAudio clip(6400, 640);
  expectSpans(clip, {{1, 0, 0, 640}, {1, 1, 640, 640}});
  clip.interruptAt(3000);  // the first utterance's audio ends at 3000
  expectSpans(clip, {{1, 2, 1280, 640}, {1, 4, 2560, 440}, {2, -1, 0, 0}, {1, 0, 3000, 640}, {1, 5, 6200, 200},
                     {1, 6, 0, 0}});
}

TEST(LiveClipAudio, AnUtteranceInterruptedBeforeItsFirstFrameGivesWayToTheNext) {
  LiveClipAudio clip(9600, 640);
  clip.interruptAt(1000);  // the first utterance never showed a frame
  clip.interruptAt(4000);
  expectSpans(clip, {{1, 0, 4000, 640}, {1, 1, 4640, 640}});
}

}  // namespace
}  // namespace zu::tool
