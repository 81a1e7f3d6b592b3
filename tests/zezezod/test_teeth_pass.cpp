// Teeth pass: configuration, shift, retrieval arithmetic, selection, temporal candidate sets,
// the one-frame delay, the blend head and the output window.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

#include "base/zu_half.h"
#include "teeth_synth.h"
#include "teeth_test_util.h"
#include "zezezod/zu_blend_head.h"
#include "zezezod/zu_zezezod.h"

using namespace teeth_test;
using zu::tessera::FrameResult;
using zu::tessera::ServeConfig;
using zu::tessera::TeethPass;

namespace {
// Rounds to half precision but returns a float, so the expected values below can place each
// rounding step explicitly.
float h(float x) { return zu::half::round(x); }
}  // namespace

TEST(ServeConfigParse, ReadsTheV1Schema) {
  const ServeConfig c = zu::tessera::parseServeConfig(
      "{\"retrieval\": {\"kshort\": 64.9, \"aperture_tol\": 0.25, \"cut\": 32, \"K\": 8},"
      " \"temporal\": {\"hysteresis\": 3, \"lookahead\": 2}, \"decode\": {\"envelope_clamp_255\": 12.0000001}}");
  // The fraction is cut off, not rounded: 64.9 gives 64, where rounding would give 65.
  EXPECT_EQ(c.kshort, 64);
  EXPECT_EQ(c.aperture_tol, 0.25);
  EXPECT_EQ(c.cut, 32);
  EXPECT_EQ(c.K, 8);
  EXPECT_EQ(c.hysteresis, 3);
  EXPECT_EQ(c.lookahead, 2);
  // Neither decay nor min_pixels is in the JSON above, so these two lines pin the defaults.
  EXPECT_EQ(c.decay, 0.6);
  EXPECT_EQ(c.min_pixels, 32);
}

TEST(ServeConfigParse, Refusals) {
  const std::string w301 =
      "teeth: zezezod_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
      "defaults (W3-01)";
  struct Case {
    const char* text;
    std::string message;
  };
  // In order: no temporal block, a retrieval block that is an array instead of an object, a
  // missing K, and an envelope of 12.5. The parse test above accepts 12.0000001, so the envelope
  // check has a small tolerance.
  const std::vector<Case> cases = {
      {"{\"retrieval\": {\"kshort\": 1, \"aperture_tol\": 1, \"cut\": 1, \"K\": 1}}", w301},
      {"{\"retrieval\": [], \"temporal\": {}}", w301},
      {"{\"retrieval\": {\"kshort\": 1, \"aperture_tol\": 1, \"cut\": 1}, \"temporal\": {\"hysteresis\": 1, "
       "\"lookahead\": 1}}",
       "teeth: member JSON lacks key 'K'"},
      {"{\"retrieval\": {\"kshort\": 1, \"aperture_tol\": 1, \"cut\": 1, \"K\": 1}, \"temporal\": {\"hysteresis\": 1,"
       " \"lookahead\": 1}, \"decode\": {\"envelope_clamp_255\": 12.5}}",
       "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { zu::tessera::parseServeConfig(c.text); }), c.message);
}

TEST(TeethPassBuild, Refusals) {
  // Two donors of 16 * 28 stored pixels with 3 bytes each make 2 * 1344 = 2688 bytes. Dropping one
  // byte gives the 2687 in the message.
  auto bank = flatBank({{200, 200, 200}, {100, 100, 100}});
  auto shortBank = bank;
  shortBank.bands.pop_back();
  EXPECT_EQ(errorOf([&] { TeethPass(shortBank, seededHead(1), smallConfig()); }),
            "teeth: reference track is 2687 bytes, the stamp requires 2688 (n * stored_h * stored_w * 3) — a decoder "
            "that delivered a different pixel format would land here");
  // Starts again from the intact bank, so the track size is right and only the sidecar length can
  // cause the refusal.
  auto badArrays = bank;
  badArrays.aperture.pop_back();
  EXPECT_EQ(errorOf([&] { TeethPass(badArrays, seededHead(1), smallConfig()); }),
            "teeth: bank sidecar arrays disagree with n_donors");
}

TEST(TeethPassShift, GivenAndDerivedShifts) {
  TeethPass pass(flatBank({{200, 200, 200}}), seededHead(1), smallConfig());
  const Frame f = mouthFrame({220, 220, 220});
  struct Case {
    std::vector<int> shift;  // empty: derive from the mask
    bool usable;
    std::string reason;
    int dy, dx;
  };
  // The limit is inclusive: 4 and -4 pass, 5 and -5 do not. A refused shift still reports the dy
  // and dx it was given.
  const std::vector<Case> cases = {
      {{5, 0}, false, "shift-out-of-range", 5, 0},
      {{4, -4}, true, "", 4, -4},
      {{0, -5}, false, "shift-out-of-range", 0, -5},
      {{}, true, "", 0, 0},  // mask centre (31.5, 31.5) against c_canon (32, 32): -0.5 rounds to even 0
  };
  for (const Case& c : cases) {
    const auto s = pass.deriveShift(f.mask.data(), c.shift.empty() ? nullptr : c.shift.data());
    EXPECT_EQ(s.usable, c.usable);
    EXPECT_EQ(std::string(s.reason), c.reason);
    EXPECT_EQ(s.dy, c.dy);
    EXPECT_EQ(s.dx, c.dx);
  }
  // 127 is the highest mask value that does not count as delivered; the 128 used below is the
  // lowest that does.
  std::vector<uint8_t> empty(f.mask.size(), 127);
  EXPECT_EQ(std::string(pass.deriveShift(empty.data(), nullptr).reason), "empty-pi");
  // One delivered pixel: its row and column are the centroid. 34.5 is impossible, so use halves
  // through two pixels: rows 34 and 35 give 34.5 - 32 = 2.5 -> 2; rows 35 and 36 give 3.5 -> 4.
  struct Half {
    int r0, r1, dy;
  };
  for (const Half& hc : {Half{34, 35, 2}, Half{35, 36, 4}}) {
    std::vector<uint8_t> m(f.mask.size(), 0);
    // The values 128 and 255 must count equally. Weighted by value, rows 34 and 35 would average
    // about 34.67, and the shift would round to 3 instead of 2.
    m[static_cast<size_t>(hc.r0) * 64 + 32] = 128;
    m[static_cast<size_t>(hc.r1) * 64 + 32] = 255;
    const auto s = pass.deriveShift(m.data(), nullptr);
    EXPECT_TRUE(s.usable);
    EXPECT_EQ(s.dy, hc.dy);
    EXPECT_EQ(s.dx, 0);
  }
}

TEST(TeethPassRetrieval, TeethPixelsOrTheWholeMaskWeightTheQuery) {
  TeethPass pass(flatBank({{200, 200, 200}}), seededHead(1), smallConfig());
  // Dark mouth: no teeth pixels, so every delivered pixel weighs 1.
  Frame f = mouthFrame({60, 40, 40});
  // The window is 16 rows of 32 pixels and the mask covers all of it, hence the weight sum of 512.
  pass.retrievePrepare(f.rgb.data(), f.mask.data(), 0, 0);
  for (float w : pass.weightMap()) ASSERT_EQ(w, 1.0f);
  EXPECT_EQ(pass.weightSum(), 512.0f);

  // 40 bright low red-green pixels (enough) and one reddish bright pixel: only the 40 weigh.
  TeethPass fresh(flatBank({{200, 200, 200}}), seededHead(1), smallConfig());
  // Pixel i lands in window row 2 + i / 20 and column 4 + i % 20: i = 0 at (2, 4), i = 39 at (3,
  // 23), and the reddish i = 40 at (4, 4).
  for (int i = 0; i < 41; ++i) {
    const size_t q = static_cast<size_t>(24 + 2 + i / 20) * 64 + 16 + 4 + i % 20;
    const bool reddish = i == 40;
    f.rgb[q * 3 + 0] = reddish ? 250 : 210;
    f.rgb[q * 3 + 1] = reddish ? 200 : 215;
    f.rgb[q * 3 + 2] = 205;
  }
  // This pass has no earlier weight map. Reusing the first one would carry 0.6 of its all-ones map
  // into the other pixels, and the sum would not be 40.
  fresh.retrievePrepare(f.rgb.data(), f.mask.data(), 0, 0);
  float sum = 0.0f;
  for (float w : fresh.weightMap()) sum += w;
  EXPECT_EQ(sum, 40.0f);
  EXPECT_EQ(fresh.weightMap()[2 * 32 + 4], 1.0f);
  EXPECT_EQ(fresh.weightMap()[3 * 32 + 23], 1.0f);
  EXPECT_EQ(fresh.weightMap()[4 * 32 + 4], 0.0f);  // the reddish one

  // Fewer than 32 teeth pixels fall back to the whole mask; the carry keeps 0.6 of the last map.
  Frame few = mouthFrame({60, 40, 40});
  // 31 bright pixels are one short of the threshold, so they must not be used as the teeth set on
  // their own.
  for (int i = 0; i < 31; ++i) {
    const size_t q = static_cast<size_t>(30) * 64 + 16 + i;
    few.rgb[q * 3] = few.rgb[q * 3 + 1] = few.rgb[q * 3 + 2] = 230;
  }
  // Canvas rows 24 to 27 are window rows 0 to 3. Clearing them leaves pixels whose new weight is
  // 0, where the carried part can be read alone.
  for (int y = 24; y < 28; ++y)
    for (int x = 16; x < 48; ++x) few.mask[static_cast<size_t>(y) * 64 + x] = 0;
  // Has to be the same pass as before, because the checks below depend on the map left by the
  // previous call: 0 at (0, 0) and 1 at (2, 4).
  fresh.retrievePrepare(few.rgb.data(), few.mask.data(), 0, 0);
  EXPECT_EQ(fresh.weightMap()[0], 0.6f * 0.0f);           // row 0: undelivered, was 0
  EXPECT_EQ(fresh.weightMap()[2 * 32 + 4], 0.6f * 1.0f);  // row 2: undelivered now, teeth before
  EXPECT_EQ(fresh.weightMap()[5 * 32 + 9], 1.0f);         // delivered
}

// Independent re-computation of the pooled and exact scores with the half rounding points.
TEST(TeethPassRetrieval, ScoresReproduceTheHalfPrecisionArithmetic) {
  std::vector<std::array<uint8_t, 3>> colours = {{200, 205, 198}, {90, 40, 30}, {230, 230, 225}, {20, 20, 20}};
  const auto bank = flatBank(colours, 9);
  TeethPass pass(bank, seededHead(1), smallConfig());
  Frame f = mouthFrame({215, 212, 210});
  std::mt19937 rng(4);
  // Adds noise from -20 to 20 to each byte, so that pooling and rounding work on varied values and
  // a misplaced rounding step is more likely to change a score.
  for (auto& b : f.rgb) b = static_cast<uint8_t>(std::clamp(static_cast<int>(b) + static_cast<int>(rng() % 41) - 20, 0, 255));
  const int dy = 1, dx = -2;
  pass.retrievePrepare(f.rgb.data(), f.mask.data(), dy, dx);
  std::vector<float> pooled, exact;
  pass.retrieveScores(&pooled, &exact);

  const auto s = smallStamp();
  const int Hw = 16, Ww = 32, Hp = 4, Wp = 8, bandH = 16, bandW = 28;
  // Query planes and weights of the shifted window.
  std::vector<float> q(3 * Hw * Ww), w(Hw * Ww);
  // Frame pixels are read at the shifted window position, while the weight map is already in
  // window coordinates. The query planes stay unrounded here; their first half rounding comes
  // after pooling.
  for (int r = 0; r < Hw; ++r)
    for (int c = 0; c < Ww; ++c) {
      const size_t at = (static_cast<size_t>(s.window_y0 + dy + r) * 64 + s.window_x0 + dx + c) * 3;
      for (int k = 0; k < 3; ++k) q[k * Hw * Ww + r * Ww + c] = f.rgb[at + k] / 255.0f;
      w[r * Ww + c] = pass.weightMap()[r * Ww + c];
    }
  // Sums a 4 x 4 cell in float and rounds once, after the division. Rounding each term would give
  // different bits, and the scores are compared exactly.
  auto pool = [&](const float* plane, int py, int px) {
    float acc = 0.0f;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) acc += plane[(4 * py + y) * Ww + 4 * px + x];
    return h(acc / 16.0f);
  };
  float Wp16 = 0.0f;
  for (int py = 0; py < Hp; ++py)
    for (int px = 0; px < Wp; ++px) Wp16 += pool(w.data(), py, px);
  // The exact score divides by the full-resolution weight sum, held at 1 or more so that an empty
  // map cannot divide by zero. The pooled score uses the sum of the pooled weights instead.
  float W = 0.0f;
  for (float x : w) W += x;
  W = std::max(W, 1.0f);

  for (int d = 0; d < bank.n; ++d) {
    const int offx = static_cast<int>(bank.cent[2 * d] - 32.0), offy = static_cast<int>(bank.cent[2 * d + 1] - 32.0);
    const uint8_t* band = bank.bands.data() + static_cast<size_t>(d) * bandH * bandW * 3;
    // Maps a window pixel to the donor's stored band. With a zero centroid offset br = 4 + r + 2 -
    // 6 = r and bc = 4 + c + 2 - 8 = c - 2, so window columns 0, 1, 30 and 31 fall outside the
    // band and read as 0. The clamp keeps the donor's own offset within 4 pixels either way.
    auto donor = [&](int r, int c, int k) -> int {
      const int br = std::clamp(4 + offy, 0, 8) + r + 2 - (4 + 2);
      const int bc = std::clamp(4 + offx, 0, 8) + c + 2 - (4 + 4);
      if (br < 0 || br >= bandH || bc < 0 || bc >= bandW) return 0;
      return band[(br * bandW + bc) * 3 + k];
    };
    // Canonical half planes, pooled.
    std::vector<float> canon(3 * Hw * Ww);
    // Donor pixels are rounded to half before pooling, unlike the query planes, so the two sides
    // do not go through the same rounding steps.
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < Hw; ++r)
        for (int c = 0; c < Ww; ++c) canon[k * Hw * Ww + r * Ww + c] = h(donor(r, c, k) / 255.0f);
    float sum = 0.0f;
    for (int py = 0; py < Hp; ++py)
      for (int px = 0; px < Wp; ++px) {
        float dsum = 0.0f;
        for (int k = 0; k < 3; ++k)
          dsum += std::fabs(h(pool(&canon[k * Hw * Ww], py, px) - pool(&q[k * Hw * Ww], py, px)));
        // The channel mean is rounded, then its product with the weight. The running sum stays in
        // float and is rounded once more before the final division.
        sum += h(h(dsum / 3.0f) * pool(w.data(), py, px));
      }
    const float wantPooled = h(sum) / Wp16;
    EXPECT_EQ(pooled[d], wantPooled) << "donor " << d;

    float esum = 0.0f;
    for (int r = 0; r < Hw; ++r)
      for (int c = 0; c < Ww; ++c) {
        // A pixel of weight 0 adds nothing to the sum, so skipping it leaves the score unchanged.
        if (w[r * Ww + c] == 0.0f) continue;
        float t = 0.0f;
        for (int k = 0; k < 3; ++k) {
          const uint8_t qb = f.rgb[(static_cast<size_t>(s.window_y0 + dy + r) * 64 + s.window_x0 + dx + c) * 3 + k];
          // Here the query byte is rounded to half per pixel, then the difference, then the
          // channel mean below. The weighted sum itself is not rounded.
          t += std::fabs(h(h(donor(r, c, k) / 255.0f) - h(qb / 255.0f)));
        }
        esum += w[r * Ww + c] * h(t / 3.0f);
      }
    // exact[] follows the pooled ranking.
    std::vector<int> order = {0, 1, 2, 3};
    // exact[] is indexed by rank, not by donor, so the donor's place in the pooled order has to be
    // found first. The sort is stable to match the rule that ties keep the lower index.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return pooled[a] < pooled[b]; });
    const size_t rank = static_cast<size_t>(std::find(order.begin(), order.end(), d) - order.begin());
    EXPECT_EQ(exact[rank], esum / W) << "donor " << d;
  }
  EXPECT_LT(pooled[0], pooled[3]);  // the near-white donor beats the black one
}

TEST(TeethPassSelect, TieOrderToleranceAndPaddingToK) {
  ServeConfig cfg;
  cfg.kshort = 4;
  cfg.cut = 4;
  cfg.aperture_tol = 0.5;
  struct Case {
    const char* what;
    std::vector<float> pooled, exact;
    std::vector<double> aperture;
    int K;
    std::vector<int> want;
  };
  // In the second case the pooled order is 3, 2, 1, 0 and donor 3, with aperture 0.7, is best.
  // Donors 2 (0.9) and 0 (1.0) are within 0.5 of it, donor 1 (1.4) is not. That leaves 3, 2, 0,
  // and the last accepted donor is repeated to reach K = 4.
  const std::vector<Case> cases = {
      {"pooled ties keep the lower index; exact ties keep pooled order", {1, 1, 1, 1, 1}, {2, 1, 1, 3},
       {1, 1, 1, 1, 1}, 3, {1, 2, 0}},
      {"aperture tolerance around the best", {4, 3, 2, 1}, {0.1f, 0.2f, 0.3f, 0.4f}, {1.0, 1.4, 0.9, 0.7}, 4,
       {3, 2, 0, 0}},
      {"nobody near the best: best repeated", {1, 2, 3}, {0.5f, 0.1f, 0.9f}, {1.0, 9.0, 20.0}, 3, {1, 1, 1}},
      {"only kshort donors are examined", {5, 4, 3, 2, 1}, {0.9f, 0.8f, 0.7f, 0.6f}, {1, 1, 1, 1, 1}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    cfg.K = c.K;
    EXPECT_EQ(TeethPass::retrieveSelect(c.pooled, c.exact, c.aperture, cfg), c.want) << c.what;
  }
  // The exact scores put donor 2 first and the walk stops after one donor, so the other two slots
  // are filled with donor 2 although every aperture matches. kshort is still 4 with three donors,
  // so it may exceed the bank size.
  cfg.cut = 1;
  cfg.K = 3;
  EXPECT_EQ(TeethPass::retrieveSelect({1, 2, 3}, {0.3f, 0.2f, 0.1f}, {1, 1, 1}, cfg), (std::vector<int>{2, 2, 2}))
      << "cut limits the walk";
}

TEST(TeethPassStream, NPushesAndOneFlushGiveNResultsInOrder) {
  TeethPass pass(flatBank({{200, 200, 200}, {120, 110, 100}, {230, 225, 220}}), seededHead(2), smallConfig());
  const Frame good = mouthFrame({210, 208, 205});
  Frame empty = good;
  std::fill(empty.mask.begin(), empty.mask.end(), 0);
  const std::vector<const Frame*> frames = {&good, &good, &empty, &good, &good};
  std::vector<FrameResult> results;
  FrameResult r;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int shift[2] = {5, 0};
    const int* s = i == 4 ? shift : nullptr;
    const bool got = pass.push(static_cast<int>(i), frames[i]->rgb.data(), frames[i]->mask.data(), s, &r);
    // Push i hands out the result of frame i - 1, so the first push returns nothing and the last
    // frame needs the flush. A second flush finds nothing pending.
    EXPECT_EQ(got, i > 0);
    if (got) results.push_back(r);
  }
  EXPECT_TRUE(pass.flush(&r));
  results.push_back(r);
  EXPECT_FALSE(pass.flush(&r));
  ASSERT_EQ(results.size(), frames.size());
  const std::vector<std::string> reasons = {"", "", "empty-pi", "", "shift-out-of-range"};
  // A skipped frame still yields a result in its place, with a reason, an empty window and a count
  // of 0. Callers can therefore match results to frames by position.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].reason, reasons[i]) << i;
    EXPECT_EQ(results[i].skipped, !reasons[i].empty()) << i;
    EXPECT_EQ(results[i].window.size(), reasons[i].empty() ? 32u * 16u * 3u : 0u) << i;
    EXPECT_EQ(results[i].count, reasons[i].empty() ? 3 : 0) << i;
  }
  // Synthesis weight is 0 everywhere, yet every blended frame with support is counted.
  EXPECT_EQ(pass.synthStats().frames, 3);
  // Band (12 x 24) plus the two delivered rows above it that every candidate covers.
  EXPECT_EQ(pass.synthStats().pixels, 3 * (12 * 24 + 2 * 24));
  EXPECT_EQ(pass.synthStats().max, 0.0);
  EXPECT_EQ(results[0].synth_mean, 0.0f);
}

// Donors 0, 1 look like mouth A and donors 2, 3 like mouth B; with hysteresis >= K the carried
// set fills the whole set between consecutive frames only.
TEST(TeethPassStream, CarriedSetOnlyBetweenConsecutiveFrames) {
  ServeConfig cfg = smallConfig(2);
  // Equal to K, so a carried set leaves no slot for the frame's own donors. Lookahead is off so
  // that the next frame cannot change the set either.
  cfg.hysteresis = 2;
  cfg.lookahead = 0;
  TeethPass pass(flatBank({{220, 220, 220}, {225, 224, 223}, {60, 30, 30}, {65, 32, 28}}), seededHead(3), cfg);
  const Frame A = mouthFrame({222, 222, 221});
  const Frame B = mouthFrame({62, 31, 29});
  // Order and duplicates are dropped, since only which donors were used matters here.
  auto setOf = [&] {
    const auto& s = pass.lastCandidateSet();
    return std::set<int>(s.begin(), s.end());
  };
  FrameResult r;
  const int far[2] = {9, 9};
  struct Step {
    int frame;
    const Frame* f;
    const int* shift;
  };
  // Frame 3 is refused (shift out of range): frame 4 no longer follows a carried frame.
  const std::vector<Step> steps = {{0, &A, nullptr}, {1, &B, nullptr}, {2, &B, nullptr}, {3, &B, far},
                                   {4, &B, nullptr}, {6, &B, nullptr}, {7, &A, nullptr}};
  std::vector<std::set<int>> sets;
  for (const Step& s : steps)
    if (pass.push(s.frame, s.f->rgb.data(), s.f->mask.data(), s.shift, &r)) sets.push_back(setOf());
  pass.flush(&r);
  sets.push_back(setOf());
  ASSERT_EQ(sets.size(), steps.size());
  const std::set<int> a = {0, 1}, b = {2, 3};
  EXPECT_EQ(sets[0], a);              // first frame: its own candidates
  // Frame 1 shows mouth B but still blends donors 0 and 1. Its own candidates would have been 2
  // and 3.
  EXPECT_EQ(sets[1], a);              // consecutive: the carried set fills K
  EXPECT_EQ(sets[2], a);
  EXPECT_TRUE(sets[3].empty());       // refused
  EXPECT_EQ(sets[4], b);              // after a refused frame: its own candidates
  EXPECT_EQ(sets[5], b);              // frame 6 after 4: index gap, own candidates
  // Frame 7 shows mouth A, so donors 2 and 3 can only have come from frame 6.
  EXPECT_EQ(sets[6], b);              // frame 7 follows 6: carried
}

TEST(TeethPassStream, LookAheadPutsTheNextFramesHeadFirst) {
  ServeConfig cfg = smallConfig(2);
  // With the carry off and K = 2, one slot goes to the next frame's best donor and the other to
  // the frame's own.
  cfg.hysteresis = 0;
  cfg.lookahead = 1;
  cfg.aperture_tol = 10.0;
  TeethPass pass(flatBank({{220, 220, 220}, {225, 224, 223}, {60, 30, 30}, {65, 32, 28}}), seededHead(3), cfg);
  const Frame A = mouthFrame({222, 222, 221});
  const Frame B = mouthFrame({62, 31, 29});
  FrameResult r;
  pass.push(0, A.rgb.data(), A.mask.data(), nullptr, &r);
  // This push completes frame 0, so the set read below is frame 0's, chosen once frame 1 was
  // known.
  ASSERT_TRUE(pass.push(1, B.rgb.data(), B.mask.data(), nullptr, &r));
  const auto& s = pass.lastCandidateSet();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_GE(s[0], 2);  // B's best donor leads frame 0's set
  EXPECT_LE(s[1], 1);  // then frame 0's own best
}

TEST(TeethPassOutput, MaskZeroKeepsTheFrameMaskFullTakesTheBlend) {
  // Apertures far apart: every frame blends K copies of its best donor, so the blend is that donor.
  auto bank = flatBank({{210, 212, 208}, {60, 30, 30}});
  // The apertures are 49 apart, so the second donor is rejected and the set is filled with copies
  // of the first. Softmax weights add up to 1, so blending equal copies gives back the donor.
  bank.aperture = {1.0, 50.0};
  TeethPass pass(bank, seededHead(4), smallConfig(3));
  Frame f = mouthFrame({215, 214, 212});
  std::mt19937 rng(8);
  for (auto& v : f.rgb) v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(rng() % 9) - 4, 0, 255));
  // Left half of the window undelivered (mask 0) but still weighted by nothing; keep enough mask.
  for (int y = 24; y < 40; ++y)
    for (int x = 16; x < 24; ++x) f.mask[static_cast<size_t>(y) * 64 + x] = 0;
  FrameResult r;
  // The shift is given because the cut mask is off centre: its columns 24 to 47 average 35.5, and
  // the derived dx would be 3.5 rounded to 4. The window comparison below assumes no shift.
  const int noShift[2] = {0, 0};
  pass.push(0, f.rgb.data(), f.mask.data(), noShift, &r);
  ASSERT_TRUE(pass.flush(&r));
  ASSERT_FALSE(r.skipped);
  ASSERT_EQ(pass.lastCandidateSet(), (std::vector<int>{0, 0, 0}));
  std::vector<uint8_t> donor(32 * 16 * 3);
  pass.gatherWindowU8(0, 0, 0, donor.data());
  int blended = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const size_t canvasAt = (static_cast<size_t>(24 + y) * 64 + 16 + x) * 3;
      const bool delivered = x >= 8;
      const bool inBand = y >= 2 && y < 14 && x >= 4 && x < 28;
      const bool aboveBand = y < 2 && x >= 4 && x < 28 && delivered;  // every candidate covers it
      for (int c = 0; c < 3; ++c) {
        const uint8_t got = r.window[(static_cast<size_t>(y) * 32 + x) * 3 + c];
        // Undelivered pixels and those without candidate cover must keep the frame's bytes
        // exactly, so the noise added above would expose any blending there.
        if (!delivered || !(inBand || aboveBand)) {
          ASSERT_EQ(got, f.rgb[canvasAt + c]) << y << "," << x;
        } else {
          ASSERT_EQ(got, donor[(static_cast<size_t>(y) * 32 + x) * 3 + c]) << y << "," << x;
          ++blended;
        }
      }
    }
  // Guards against a loop that only took the keep branch. The blend covers 14 rows of 20 columns,
  // which is 840 channel bytes.
  EXPECT_GT(blended, 0);
}

namespace {

// Straightforward double-precision forward of the same network.
void referenceForward(const zu::tessera::HeadWeights& W, const std::vector<float>& cands, int count,
                      const std::vector<float>& query, const std::vector<uint8_t>& support, int H, int Wd,
                      std::vector<double>* synth, std::vector<double>* weights) {
  // The network runs at half resolution, so H and Wd must be even for the 2 x 2 pooling to cover
  // the whole window.
  const int h2 = H / 2, w2 = Wd / 2, P = h2 * w2, F = H * Wd;
  auto conv = [&](const std::vector<double>& in, int cin, const std::vector<float>& wt, const std::vector<float>& b,
                  int cout, bool relu) {
    std::vector<double> out(static_cast<size_t>(cout) * P);
    for (int o = 0; o < cout; ++o)
      for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) {
          double acc = b[o];
          for (int ci = 0; ci < cin; ++ci)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx) {
                const int sy = y + ky - 1, sx = x + kx - 1;
                // Taps outside the plane are skipped, which equals zero padding and keeps the
                // output the same size as the input.
                if (sy < 0 || sy >= h2 || sx < 0 || sx >= w2) continue;
                // Kernels are stored by output channel, then input channel, then row, then column.
                acc += wt[((o * cin + ci) * 3 + ky) * 3 + kx] * in[ci * P + sy * w2 + sx];
              }
          out[o * P + y * w2 + x] = relu ? std::max(acc, 0.0) : acc;
        }
    return out;
  };
  auto pool = [&](const float* plane, int y, int x) {
    return (static_cast<double>(plane[2 * y * Wd + 2 * x]) + plane[2 * y * Wd + 2 * x + 1] +
            plane[(2 * y + 1) * Wd + 2 * x] + plane[(2 * y + 1) * Wd + 2 * x + 1]) / 4.0;
  };
  std::vector<std::vector<double>> logits(count, std::vector<double>(F));
  for (int i = 0; i < count; ++i) {
    // Seven input planes per candidate: 0 to 2 its pooled colour, 3 to 5 the pooled query, and 6
    // the mean absolute difference of the two.
    std::vector<double> in(7 * P);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x) {
        double diff = 0;
        for (int c = 0; c < 3; ++c) {
          const double pc = pool(&cands[(i * 3 + c) * F], y, x), pq = pool(&query[c * F], y, x);
          in[c * P + y * w2 + x] = pc;
          in[(3 + c) * P + y * w2 + x] = pq;
          diff += std::fabs(pc - pq);
        }
        in[6 * P + y * w2 + x] = diff / 3.0;
      }
    // Every candidate goes through the same three layers on its own. The last has no ReLU, so
    // logits may be negative; candidates meet only in the softmax.
    const auto l = conv(conv(conv(in, 7, W.cand0_w, W.cand0_b, 16, true), 16, W.cand2_w, W.cand2_b, 16, true), 16,
                        W.cand4_w, W.cand4_b, 1, false);
    // Bilinear x2, half-pixel centres, edges clamped (align_corners = false).
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < Wd; ++x) {
        // Row 0 maps to -0.25 and is clamped to 0; row 1 maps to 0.25, which mixes source rows 0
        // and 1 by 0.75 and 0.25. With H = 12 the last row maps to 5.25, and y1 is held at 5.
        const double fy = std::max((y + 0.5) / 2.0 - 0.5, 0.0), fx = std::max((x + 0.5) / 2.0 - 0.5, 0.0);
        const int y0 = static_cast<int>(fy), x0 = static_cast<int>(fx);
        const int y1 = std::min(y0 + 1, h2 - 1), x1 = std::min(x0 + 1, w2 - 1);
        const double wy = fy - y0, wx = fx - x0;
        logits[i][y * Wd + x] = (1 - wy) * ((1 - wx) * l[y0 * w2 + x0] + wx * l[y0 * w2 + x1]) +
                                wy * ((1 - wx) * l[y1 * w2 + x0] + wx * l[y1 * w2 + x1]);
      }
  }
  weights->assign(static_cast<size_t>(count + 1) * F, 0.0);
  synth->assign(3 * F, 0.0);
  for (int p = 0; p < F; ++p) {
    // Subtracting the largest logit makes the largest exponent 0, so exp cannot overflow and the
    // sum is at least 1.
    double mx = -1e300, sum = 0;
    for (int i = 0; i < count; ++i) mx = std::max(mx, logits[i][p]);
    for (int i = 0; i < count; ++i) sum += std::exp(logits[i][p] - mx);
    for (int i = 0; i < count; ++i) (*weights)[i * F + p] = std::exp(logits[i][p] - mx) / sum;
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int i = 0; i < count; ++i) v += (*weights)[i * F + p] * cands[(i * 3 + c) * F + p];
      (*synth)[c * F + p] = support[p] ? v : query[c * F + p];
    }
  }
}

}  // namespace

TEST(BlendHead, ForwardMatchesAnIndependentFloatReference) {
  const int H = 12, Wd = 20, count = 4, F = H * Wd;
  const auto W = seededHead(21);
  const auto [cands, query, support] = randomBlendInputs(count, F, 22, 7);
  zu::tessera::BlendHeadForward head(W, H, Wd, 6);
  // Filled with -1 so that an entry forward leaves unwritten fails the comparison, above all in
  // the last plane, where 0 is expected.
  std::vector<float> synth(3 * F), weights(static_cast<size_t>(count + 1) * F, -1.0f);
  head.forward(cands.data(), count, query.data(), support.data(), synth.data(), weights.data());
  std::vector<double> wantSynth, wantWeights;
  referenceForward(W, cands, count, query, support, H, Wd, &wantSynth, &wantWeights);
  double worst = 0;
  for (size_t i = 0; i < synth.size(); ++i) worst = std::max(worst, std::fabs(synth[i] - wantSynth[i]));
  for (size_t i = 0; i < weights.size(); ++i) worst = std::max(worst, std::fabs(weights[i] - wantWeights[i]));
  // The tolerance allows for float against double arithmetic; an exact match is not expected here,
  // unlike in the score test.
  EXPECT_LT(worst, 1e-5);
  // The weights really vary between candidates (the check above is not over constants).
  double spread = 0;
  for (int p = 0; p < F; ++p) spread = std::max(spread, std::fabs(wantWeights[p] - wantWeights[F + p]));
  EXPECT_GT(spread, 1e-3);
  // The plane after the candidates must be exactly 0, not just close to it.
  for (int p = 0; p < F; ++p) ASSERT_EQ(weights[static_cast<size_t>(count) * F + p], 0.0f);
}

TEST(BlendHead, OddWindowIsRefused) {
  // Only the height, 15, is odd, and that is enough to be refused. The arguments are height then
  // width, while the message prints width first.
  EXPECT_EQ(errorOf([] { zu::tessera::BlendHeadForward(seededHead(1), 15, 32, 2); }),
            "teeth: mouth window 32x15 is not even — the blend head works at half resolution and serves even windows "
            "only");
}
