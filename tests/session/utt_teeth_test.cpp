// The teeth borrow on a session: attach refusals, both teeth roads against a borrow fed the same
// crops directly (byte for byte, with the paste), and a replacement while frames flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/env_guard.h"
#include "render/test_renderer_kit.h"
#include "utt_fixture.h"
#include "zezezod/head_archive.h"
#include "zezezod/teeth_synth.h"
#include "zezezod/zu_head_pt.h"
#include "zezezod/zu_zezezod_pi.h"
#include "zezezod/zu_zezezod_stream.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

const char* kHeadConfig =
    "{\"retrieval\": {\"kshort\": 8, \"aperture_tol\": 0.5, \"cut\": 8, \"K\": 3}, \"temporal\": {\"hysteresis\": 2, "
    "\"lookahead\": 1}, \"decode\": {\"envelope_clamp_255\": 12}}";
const char* kManifestJson =
    "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1.0, \"lip_idx\": [13, 14, 15, 16], "
    "\"lip_geom_params\": [0.10, 0.08, 0.074]}}}";

constexpr int kCanvas = 128;

// The kit bundle of the teeth tests: crop 128, so that the corpus geometries lie apart on it.
zu_ctx* openTeethContext() {
  static const std::string dir = sharedKit("--nt 6 --crop 128 --width 160 --height 120 --frames 10");
  return zu_create(dir.c_str(), "render", 1, "");
}

// Four flat donors with a little seeded texture on a 128 canvas: window 64 x 32 at (32, 48).
tessera::BankData donorBank() {
  const int32_t v[12] = {kCanvas, kCanvas, 32, 48, 64, 32, 8, 4, 28, 8, 56, 4};
  tessera::BankData b;
  b.stamp = tessera::GeometryStamp::fromArray(v);
  const std::vector<std::array<uint8_t, 3>> colours = {{215, 212, 210}, {200, 190, 185}, {60, 30, 30}, {230, 228, 226}};
  b.n = int32_t(colours.size());
  const size_t stride = size_t(b.stamp.bandH()) * size_t(b.stamp.bandW()) * 3;
  b.bands.resize(stride * colours.size());
  std::mt19937 rng(5);
  for (size_t d = 0; d < colours.size(); ++d) {
    for (size_t i = 0; i < stride; ++i)
      b.bands[d * stride + i] = uint8_t(std::clamp(int(colours[d][i % 3]) + int(rng() % 5) - 2, 0, 255));
    b.cent.push_back(64.0 + double(d % 3) - 1.0);
    b.cent.push_back(64.0 + double(d % 2));
    b.aperture.push_back(1.0);
  }
  return b;
}

// Everything zu_utt_zezezod_attach takes, for the teeth kit bundle.
struct TeethInputs {
  tessera::BankData bank = donorBank();
  tessera::HeadWeights head = teeth_test::seededHead(5);
  std::vector<uint8_t> headPt = teeth_test::headArchiveOf(head);
  int32_t stamp[12];
  double cCanon[2];
  std::string geometry;
  TeethInputs() {
    const tessera::GeometryStamp& g = bank.stamp;
    const int32_t v[12] = {g.canvas_w, g.canvas_h, g.window_x0, g.window_y0, g.window_w, g.window_h,
                           g.pad,      g.band_r0,  g.band_r1,   g.band_c0,   g.band_c1,  g.shift_margin};
    std::memcpy(stamp, v, sizeof stamp);
    // the bank's canonical centroid: the corpus geometry "v1" over the kit's driver keypoints
    tessera::UnifiedPi pi = tessera::UnifiedPi::fromManifestJson(kManifestJson, kCanvas);
    pi.setLipGeometry(0.05f, 0.08f, 0.015f);
    pi.canonicalCentroid(xsTarget().data(), kUttNt, &cCanon[0], &cCanon[1]);
    bank.c_canon[0] = cCanon[0];
    bank.c_canon[1] = cCanon[1];
  }
  int attach(zu_utt* s, char* err, int cap, const int32_t* stampOverride = nullptr) const {
    return zu_utt_zezezod_attach(s, bank.bands.data(), bank.n, bank.cent.data(), cCanon, bank.aperture.data(),
                                 stampOverride ? stampOverride : stamp, headPt.data(), headPt.size(), kHeadConfig,
                                 kManifestJson, err, cap);
  }
  // The borrow the session builds, made here directly.
  std::unique_ptr<tessera::StreamBorrow> borrow() const {
    std::string g;
    const tessera::UnifiedPi pi =
        tessera::UnifiedPi::corpusFromManifestJson(kManifestJson, kCanvas, xsTarget().data(), kUttNt, cCanon, &g);
    tessera::BankData b = bank;
    return std::make_unique<tessera::StreamBorrow>(b, tessera::loadHeadPt(headPt.data(), headPt.size()),
                                                   tessera::parseServeConfig(kHeadConfig), pi, "");
  }
};

TEST(UttTeeth, AttachRefusals) {
  CtxPtr ctx(openTeethContext());
  zu_utt_opts o = engineOptions();
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  const TeethInputs in;
  char err[400];
  const uint8_t one = 0;
  EXPECT_EQ(zu_utt_zezezod_attach(s.s, nullptr, 4, in.bank.cent.data(), in.cCanon, in.bank.aperture.data(), in.stamp,
                                  &one, 1, kHeadConfig, kManifestJson, err, sizeof err),
            1);
  EXPECT_STREQ(err, "zu_utt_zezezod_attach: a required member is null — this ABI has no partial-attach state");
  EXPECT_EQ(zu_utt_zezezod_attach(s.s, in.bank.bands.data(), 0, in.bank.cent.data(), in.cCanon,
                                  in.bank.aperture.data(), in.stamp, in.headPt.data(), in.headPt.size(), kHeadConfig,
                                  kManifestJson, err, sizeof err),
            1);
  EXPECT_STREQ(err, "zu_utt_zezezod_attach: n_donors <= 0");
  int32_t big[12];
  std::memcpy(big, in.stamp, sizeof big);
  big[0] = big[1] = 256;
  EXPECT_EQ(in.attach(s.s, err, sizeof err, big), 1);
  EXPECT_STREQ(err, "zu_utt_zezezod_attach: bank canvas 256x256 != this bundle's render crop 128");
  char geometry[8] = "x";
  EXPECT_EQ(zu_utt_zezezod_geometry(s.s, geometry, sizeof geometry), 0);
  EXPECT_STREQ(geometry, "");
  EXPECT_EQ(in.attach(s.s, err, sizeof err), 0) << err;
  EXPECT_EQ(zu_utt_zezezod_geometry(s.s, geometry, sizeof geometry), 1);
  EXPECT_STREQ(geometry, "v1");
  EXPECT_EQ(zu_utt_zezezod_stats(s.s, nullptr, nullptr, nullptr, 0), 1);
}

struct TeethRoad {
  const char* name;
  const char* pipeline;
};

// Shown by its name in test listings.
void PrintTo(const TeethRoad& c, std::ostream* os) { *os << c.name; }
class UttTeethRoad : public ::testing::TestWithParam<TeethRoad> {};

// An utterance through the borrow: every speech and ramp frame equals the director's crop with the
// window a directly driven borrow writes for the same crops, pasted into its driver frame.
TEST_P(UttTeethRoad, FramesEqualRenderBorrowAndPaste) {
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(GetParam().pipeline));
  CtxPtr ctx(openTeethContext());
  CtxPtr ref(openTeethContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = -1;
  o.end_ramp_frames = 3;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  const TeethInputs in;
  char err[400] = {};
  ASSERT_EQ(in.attach(s.s, err, sizeof err), 0) << err;

  const std::vector<int16_t> pcm = speechPcm(640 * 12, 71);
  for (size_t at = 0; at < pcm.size(); at += 320) zu_utt_push_audio(s.s, pcm.data() + at, 320);
  zu_utt_end_utterance(s.s);
  std::vector<Pulled> frames;
  bool spoke = false;
  for (int k = 0; k < 200; ++k) {
    Pulled f;
    ASSERT_TRUE(pullWait(s.s, f, 20000)) << "after " << frames.size() << " frames";
    spoke = spoke || f.info.kind != 0;
    frames.push_back(f);
    if (spoke && f.info.kind == 0) break;
  }
  uint64_t applied = 0, refused = 0;
  char text[300] = {};
  ASSERT_EQ(zu_utt_zezezod_stats(s.s, &applied, &refused, text, sizeof text), 1) << text;
  EXPECT_EQ(refused, 0u);

  // the crops the session pushed, in order: speech rows, then the ramp
  size_t i = 0;
  int lastIdle = -1;
  for (; frames[i].info.kind == 0; ++i) lastIdle = frames[i].info.frame;
  const EngineRows rows = engineRows(toFloats(pcm), (lastIdle + 1) % kUttNt);
  ASSERT_EQ(rows.frames(), 12);
  struct Item {
    int frame;
    std::vector<float> ks, kd, crop;
  };
  std::vector<Item> items;
  for (int k = 0; k < rows.frames(); ++k)
    items.push_back({rows.idx[size_t(k)], std::vector<float>(&rows.xs[size_t(k) * 63], &rows.xs[size_t(k) * 63] + 63),
                     std::vector<float>(&rows.xd[size_t(k) * 63], &rows.xd[size_t(k) * 63] + 63), {}});
  const int last = rows.idx.back();
  for (int k = 1; k <= 3; ++k) {
    const int frame = (last + k) % kUttNt;
    const float* base = xsTarget().data() + size_t(frame) * 63;
    const float* lastBase = xsTarget().data() + size_t(last) * 63;
    const float w = 1.0f - float(k) / 3.0f;
    std::vector<float> row(63);
    for (int j = 0; j < 63; ++j) row[size_t(j)] = base[j] + w * (rows.xd[rows.xd.size() - 63 + size_t(j)] - lastBase[j]);
    items.push_back({frame, std::vector<float>(base, base + 63), row, {}});
  }
  const size_t cropFloats = size_t(kCanvas) * kCanvas * 3;
  for (Item& it : items) {
    const float* c = zu_render_kp_crop(ref.c, it.frame, it.ks.data(), it.kd.data());
    ASSERT_NE(c, nullptr);
    it.crop.assign(c, c + cropFloats);
  }
  // the borrow driven directly: a result belongs to the crop before the one just pushed
  auto borrow = in.borrow();
  tessera::FrameResult r;
  size_t next = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    std::vector<float> pushed = items[k].crop;
    if (borrow->push(pushed.data(), items[k].kd.data(), &r)) {
      ASSERT_FALSE(r.skipped) << r.reason;
      tessera::StreamBorrow::writeWindowDelta(items[next++].crop.data(), kCanvas, r, in.bank.stamp);
    }
  }
  ASSERT_TRUE(borrow->flush(&r));
  ASSERT_FALSE(r.skipped) << r.reason;
  tessera::StreamBorrow::writeWindowDelta(items[next++].crop.data(), kCanvas, r, in.bank.stamp);
  ASSERT_EQ(next, items.size());
  EXPECT_EQ(applied, uint64_t(items.size()));

  for (size_t k = 0; k < items.size(); ++k, ++i) {
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].info.kind, k < 12 ? 1 : 2) << "frame " << i;
    EXPECT_EQ(frames[i].info.frame, items[k].frame);
    std::vector<uint8_t> want(kUttFrameBytes);
    ASSERT_EQ(zu_paste_crop(ref.c, items[k].frame, items[k].crop.data(), want.data(), want.size()), 1);
    EXPECT_TRUE(frames[i].rgb == want) << "frame " << k << " of the utterance differs from render + borrow + paste";
  }
  ASSERT_LT(i, frames.size());
  EXPECT_EQ(frames[i].info.kind, 0) << "the first idle frame comes after the drained ramp";
  double mean = -1, max = -1;
  uint64_t count = 0;
  EXPECT_EQ(zu_utt_zezezod_synth_w(s.s, &mean, &max, &count), 1);
  EXPECT_EQ(count, uint64_t(borrow->pass().synthStats().frames));
  EXPECT_DOUBLE_EQ(max, borrow->pass().synthStats().max);
}

// Borrows replaced again and again while speech frames flow, one replacement (from a thread of its
// own) after every frame delivered, so that a slow instrumented build replaces as often per frame
// as a fast one: no stage
// uses a freed borrow (the address and thread sanitizer runs of this test are the proof), no speech
// frame is lost on a replacement (an utterance's speech frames come numbered without a gap),
// frames keep coming, and the latest borrow is the one reported.
TEST_P(UttTeethRoad, ReplaceWhileFramesFlow) {
  EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(GetParam().pipeline));
  CtxPtr ctx(openTeethContext());
  zu_utt_opts o = engineOptions();
  o.steady_model = "-";
  o.silence_timeout_s = 0.05;
  UttPtr s(zu_utt_create(ctx.c, &o));
  ASSERT_NE(s.s, nullptr);
  ASSERT_EQ(waitReady(s.s), 1);
  const TeethInputs in;
  char err[400] = {};
  ASSERT_EQ(in.attach(s.s, err, sizeof err), 0) << err;
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0}, replacedAfter{0}, refusals{0};
  std::thread replacer([&] {
    char e[400];
    while (!done) {
      const int seen = delivered.load();
      if (seen == replacedAfter.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (in.attach(s.s, e, sizeof e) != 0) ++refusals;
      replacedAfter = seen;
    }
  });
  // Three rounds of two seconds of speech: 150 frames' worth at most.
  const std::vector<int16_t> pcm = speechPcm(16000 * 2, 72);
  std::thread pusher([&] {
    for (int round = 0; round < 3 && !done; ++round)
      for (size_t at = 0; at + 320 <= pcm.size() && !done; at += 320) {
        zu_utt_push_audio(s.s, pcm.data() + at, 320);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
  });
  // Stops and joins both threads on every way out of the test, a failed pull included.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      done = true;
      a.join();
      b.join();
    }
  } joiner{done, replacer, pusher};
  constexpr int kSpeechWanted = 60;
  int speech = 0, lastSeq = -1, gaps = 0, firstGap = -1;
  uint64_t lastSerial = 0;
  // Bounded by frames pulled: idle frames between utterances do not count as speech.
  for (int k = 0; speech < kSpeechWanted && k < 1000; ++k) {
    Pulled f;
    ASSERT_TRUE(pullWait(s.s, f, 20000)) << "after " << k << " frames, " << speech << " of them speech";
    if (k > 0) {
      EXPECT_GT(f.info.serial, lastSerial);
    }
    lastSerial = f.info.serial;
    if (f.info.kind == 1) {
      if (f.info.seq != 0 && f.info.seq != lastSeq + 1 && gaps++ == 0) firstGap = k;
      lastSeq = f.info.seq;
      ++speech;
    }
    // the next frame is pulled once the borrow was replaced (the session keeps producing meanwhile)
    const int now = ++delivered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (replacedAfter.load() < now && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_GE(replacedAfter.load(), now) << "no replacement after frame " << now;
  }
  EXPECT_GE(speech, kSpeechWanted);
  EXPECT_EQ(gaps, 0) << "speech frames went missing, first before pull " << firstGap;
  EXPECT_EQ(refusals.load(), 0);
  char text[300] = {};
  EXPECT_NE(zu_utt_zezezod_stats(s.s, nullptr, nullptr, text, sizeof text), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UttTeethRoad,
                         ::testing::Values(TeethRoad{"inline", "0"}, TeethRoad{"pipelined", "1"}),
                         [](const ::testing::TestParamInfo<TeethRoad>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zu::test
