// Which speech samples a pulled frame of the live session carries in the clip. The speech file
// is pushed as one stream; each interrupt starts a new segment of it, and the session's next
// utterance is made of that segment's audio. A speech frame with seq s of an utterance covers
// samples [640 s, 640 s + 640) of its segment; idle and ramp frames carry silence. Lips and
// sound in the clip then line up the way a host that delays its audio to the video plays them.
#pragma once

#include <cstddef>
#include <vector>

namespace zu::tool {

class LiveClipAudio {
 public:
  LiveClipAudio(size_t totalSamples, int samplesPerFrame);

  // An interrupt after `pushed` samples: the audio from there on is the next utterance's.
  void interruptAt(size_t pushed);
  // The samples a pulled frame carries: [first, first + count) of the speech, count 0 = silence.
  struct Span {
    size_t first = 0;
    int count = 0;
  };
  Span frame(int kind, int seq);

 private:
  size_t total_;
  int perFrame_;
  std::vector<size_t> segmentStarts_{0};
  size_t utteranceStart_ = 0, utteranceEnd_ = 0;
};

}  // namespace zu::tool
