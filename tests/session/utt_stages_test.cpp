// The chunk renderer's grouping, the onset frame, render-failure accounting and the stage report.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/zu_utt_handle.h"
#include "common/env_guard.h"
#include "render/test_renderer_kit.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

void pushAll(zu_utt* s, const std::vector<int16_t>& pcm) {
  for (size_t at = 0; at < pcm.size(); at += 320)
    ASSERT_EQ(zu_utt_push_audio(s, pcm.data() + at, int(std::min<size_t>(320, pcm.size() - at))), 1);
}

// Pulls until the utterance's speech frames are through and one idle frame followed.
std::vector<zu_utt_frame_info> speakAndPull(zu_utt* s, const std::vector<int16_t>& pcm) {
  pushAll(s, pcm);
  zu_utt_end_utterance(s);
  std::vector<zu_utt_frame_info> out;
  bool spoke = false;
  for (int k = 0; k < 500; ++k) {
    Pulled f;
    if (!pullWait(s, f)) break;
    out.push_back(f.info);
    spoke = spoke || f.info.kind != 0;
    if (spoke && f.info.kind == 0) break;
  }
  return out;
}

struct ChunkCase {
  const char* name;
  const char* pipeline;
  int eager;
};

// Shown by its name in test listings.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }
class UttChunk : public ::testing::TestWithParam<ChunkCase> {};

// The first speech frame of each utterance is rendered alone, later ones in calls of the chunk
// renderer's batch whenever that many are queued; every speech frame is rendered exactly once.
TEST_P(UttChunk, FirstFrameAloneThenGroupsOfTheBatch) {
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(GetParam().pipeline));
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "b4_fp32";
  o.silence_timeout_s = -1;
  o.eager = GetParam().eager;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();
  const std::vector<zu_utt_frame_info> first = speakAndPull(s.s, speechPcm(640 * 30, 21));
  const long speech1 = std::count_if(first.begin(), first.end(), [](const zu_utt_frame_info& i) { return i.kind == 1; });
  const std::vector<int> sizes1 = s.s->session.speechRenderSizes();
  ASSERT_FALSE(sizes1.empty());
  EXPECT_EQ(sizes1.front(), 1);
  EXPECT_EQ(std::accumulate(sizes1.begin(), sizes1.end(), 0), speech1);
  EXPECT_TRUE(std::all_of(sizes1.begin(), sizes1.end(), [](int n) { return n == 1 || n == 4; }));
  EXPECT_GE(std::count(sizes1.begin(), sizes1.end(), 4), 4) << "30 frames arrive in blocks of 8: most go by 4";
  // a second utterance starts alone again
  const std::vector<zu_utt_frame_info> second = speakAndPull(s.s, speechPcm(640 * 16, 22));
  const std::vector<int> sizes = s.s->session.speechRenderSizes();
  ASSERT_GT(sizes.size(), sizes1.size());
  EXPECT_EQ(sizes[sizes1.size()], 1);
  uint64_t failures = 9;
  EXPECT_EQ(zu_utt_render_status(s.s, nullptr, 0, &failures), 0);
  EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UttChunk,
                         ::testing::Values(ChunkCase{"inline", "0", 0}, ChunkCase{"pipelined", "1", 0},
                                           ChunkCase{"pipelined_hybrid", "1", -2}),
                         [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

TEST(UttOnset, EveryUtteranceStartsAtTheOnsetFrame) {
  EnvGuard onset("ZU_UTT_ONSET_SI", std::string("9"));  // 9 mod 6 = 3
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  for (int round = 0; round < 2; ++round) {
    const std::vector<zu_utt_frame_info> frames = speakAndPull(s.s, speechPcm(640 * 7, 30 + round));
    std::vector<int> speech;
    for (const zu_utt_frame_info& i : frames)
      if (i.kind == 1) speech.push_back(i.frame);
    ASSERT_EQ(speech.size(), 7u);
    for (size_t k = 0; k < speech.size(); ++k) EXPECT_EQ(speech[k], int(3 + k) % kUttNt) << "round " << round;
  }
}

// A steady key the bundle does not carry fails the chunk renderer's construction: a non-fatal
// warm-up failure, after which the session renders every frame singly.
TEST(UttRenderStatus, MissingChunkDirectorIsANonFatalWarmUpFailure) {
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "b7_absent";
  o.silence_timeout_s = -1;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  char text[512];
  uint64_t failures = 0;
  EXPECT_EQ(zu_utt_render_status(s.s, text, sizeof text, &failures), 0);
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(std::string(text).rfind("ep=cpu warm-up: ", 0), 0u) << text;
  char small[6];
  zu_utt_render_status(s.s, small, sizeof small, nullptr);
  EXPECT_STREQ(small, "ep=cp");
  const std::vector<zu_utt_frame_info> frames = speakAndPull(s.s, speechPcm(640 * 9, 40));
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const zu_utt_frame_info& i) { return i.kind == 1; }), 9);
  const std::vector<int> sizes = s.s->session.speechRenderSizes();
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](int n) { return n == 1; }));
}

// The stage report at destruction, through the log sink.
std::mutex gLogMutex;
std::vector<std::string> gLog;
void collect(int, const char* line, void*) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.emplace_back(line);
}

std::string stageLine(const char* pipeline) {
  EnvGuard report("ZU_UTT_STAGE_REPORT", std::string("1"));
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(pipeline));
  CtxPtr ctx(openContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  zu_utt* s = zu_utt_create(ctx.c, &o);
  if (s == nullptr || waitReady(s) != 1) return "no session";
  speakAndPull(s, speechPcm(640 * 8, 50));
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  zu_set_log_callback(collect, nullptr);
  zu_utt_destroy(s);
  zu_set_log_callback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(gLogMutex);
  for (const std::string& l : gLog)
    if (l.rfind("[zu_utt-stage]", 0) == 0) return l;
  return "no report";
}

TEST(UttStageReport, PipelinedPasteIsMeasured) {
  const std::string line = stageLine("1");
  EXPECT_EQ(line.rfind("[zu_utt-stage] pipe=0 jobsB=0 jobsC=", 0), 0u) << line;
  EXPECT_NE(line.find("stageB_ms=0.000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" over 8 speech frames"), std::string::npos) << line;
}

TEST(UttStageReport, InlinePasteMeasuresNothing) {
  const std::string line = stageLine("0");
  EXPECT_EQ(line,
            "[zu_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never "
            "advanced (pipe=0 jobsB=0 jobsC=0, 0 speech frames delivered). stageA/stageB/stageC and the deliver "
            "latency are NOT reported rather than reported as zero: on this path the paste does not run through the "
            "counted queue.");
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// A kit bundle with the kit's default directors carries "b24_fp32", the chunk director a session
// asks for by default: zu_utt_open builds and warms it without a failure and speech flows. (The kit
// a2x engine releases 8 frames per call, so a chunk of 24 never fills there: every frame then goes
// through the per-frame director, as the grouping rule says; batch-4 grouping is tested above.)
TEST(UttChunkDefault, OpenBuildsTheKitsB24Director) {
  static const std::string dir = sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 10");
  ASSERT_TRUE(std::ifstream(dir + "/model_b24_fp32.onnx").good());
  CtxPtr ctx(zu_create(dir.c_str(), "render", 1, ""));
  ASSERT_NE(ctx.c, nullptr) << zu_last_error();
  UttPtr s(zu_utt_open(ctx.c, uttEngine().c_str()));
  ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
  ASSERT_EQ(waitReady(s.s), 1) << zu_utt_last_error();
  EXPECT_EQ(s.s->session.settings().steadyKey, "b24_fp32");
  char text[400] = {};
  uint64_t failures = 9;
  EXPECT_EQ(zu_utt_render_status(s.s, text, sizeof text, &failures), 0);
  EXPECT_EQ(failures, 0u) << text;
  const std::vector<int16_t> pcm = speechPcm(640 * 20, 80);
  zu_utt_push_audio(s.s, pcm.data(), int(pcm.size()));
  zu_utt_end_utterance(s.s);
  int speech = 0;
  for (int k = 0; k < 200 && speech < 20; ++k) {
    Pulled f;
    ASSERT_TRUE(pullWait(s.s, f));
    speech += f.info.kind == 1;
  }
  EXPECT_EQ(speech, 20);
}

}  // namespace
}  // namespace zu::test
