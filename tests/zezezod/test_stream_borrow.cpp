// Stream borrow (crop in, window back) and the offline teeth runner of the C interface.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "head_archive.h"
#include "teeth_synth.h"
#include "teeth_test_util.h"
#include "zezezod/zu_bundle_zezezod.h"
#include "zezezod/zu_zezezod_stream.h"
#include "zu/zu.h"

using namespace teeth_test;
using zu::tessera::FrameResult;
using zu::tessera::GeometryStamp;
using zu::tessera::StreamBorrow;
using zu::tessera::UnifiedPi;

namespace {

// The lookahead of 1 sets the rhythm the tests count on: a frame's result comes out with the next
// push, and the last one needs a flush.
const char* kHeadConfig =
    "{\"retrieval\": {\"kshort\": 8, \"aperture_tol\": 0.5, \"cut\": 8, \"K\": 3}, \"temporal\": {\"hysteresis\": 2, "
    "\"lookahead\": 1}, \"decode\": {\"envelope_clamp_255\": 12}}";

// The manifest names no crop canvas, so it loads at whatever size is passed. That lets a test
// build a pi that disagrees with the bank.
UnifiedPi smallPi(int canvas = 64) {
  return UnifiedPi::fromManifestJson(
      "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1.0, \"lip_idx\": [13, 14, 15, 16], "
      "\"lip_geom_params\": [0.10, 0.08, 0.074]}}}",
      canvas);
}

// Lips around the 64-canvas mouth window (rows 24..39, cols 16..47), mouth open.
std::vector<float> mouthKeypoints() {
  // There are 21 rows of three floats, and rows 13 to 16 are filled. Coordinates run from -1 to 1
  // across the canvas, so the corners at -0.45 and 0.45 land at pixels 17.6 and 46.4, just inside
  // the window. The vertical half extent of 0.1 is far above the 0.03 at which the gate is fully
  // open.
  std::vector<float> kp(63, 0.0f);
  const float pts[4][2] = {{-0.45f, -0.05f}, {0.45f, -0.05f}, {0.0f, -0.15f}, {0.0f, 0.05f}};
  for (int i = 0; i < 4; ++i) {
    kp[3 * (13 + i)] = pts[i][0];
    kp[3 * (13 + i) + 1] = pts[i][1];
  }
  return kp;
}

// Turns interleaved bytes into three planes one after another: channel c of pixel i moves from i *
// 3 + c to c * n + i, and 0..255 becomes 0..1.
std::vector<float> toPlanes(const std::vector<uint8_t>& rgb, int side) {
  const size_t n = static_cast<size_t>(side) * side;
  std::vector<float> p(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) p[c * n + i] = rgb[i * 3 + c] / 255.0f;
  return p;
}

// Four donors with clearly different colours; the mouth frames in the tests are close to the first
// one.
zu::tessera::BankData streamBank() {
  return flatBank({{215, 212, 210}, {200, 190, 185}, {60, 30, 30}, {230, 228, 226}});
}

}  // namespace

TEST(StreamBorrowBuild, RefusalsAndTheEllipseNotice) {
  const auto head = seededHead(5);
  auto bank = streamBank();
  // The notice is written while the borrow is being built, so capturing must start before that.
  // GoogleTest allows one stderr capture at a time, so this one has to be collected before the
  // next begins.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(StreamBorrow(bank, head, smallConfig(), smallPi(), ""));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[borrow] !!! delivery mask: ELLIPSE — this bundle carries no lip_template.v1.json, so it serves"),
            std::string::npos)
      << log;
  // The 128 pi itself loads without complaint; the mismatch comes to light when the borrow
  // compares it with the bank's canvas of 64.
  EXPECT_EQ(errorOf([&] { StreamBorrow(bank, head, smallConfig(), smallPi(128), ""); }),
            "teeth stream: manifest pi canvas 128 != bank compose canvas 64 — refusing to compose a mouth on a canvas "
            "the stamp does not name");
  // This alters bank for the rest of the test, which is why the borrow with the lip contour is
  // built from a fresh streamBank().
  bank.stamp.canvas_h = 80;
  EXPECT_EQ(errorOf([&] { StreamBorrow(bank, head, smallConfig(), smallPi(), ""); }),
            "teeth stream: non-square compose canvas 64x80 — zu_core renders a square crop");
  testing::internal::CaptureStderr();
  StreamBorrow withLip(streamBank(), head, smallConfig(), smallPi(),
                       "{\"format\": \"lip-template-v1\", \"canvas\": 64, \"feather_px\": 3, \"u_canon\": [[-1.2, "
                       "-1.5], [1.2, -1.5], [1.2, 1.5], [-1.2, 1.5]], \"lip_idx\": [13, 14, 15, 16]}");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[borrow] delivery mask: LIP CONTOUR (4 verts, feather 3.0 px)"),
            std::string::npos);
  EXPECT_TRUE(withLip.hasLipContour());
  EXPECT_STREQ(withLip.backend(), "cpu");
}

TEST(StreamBorrowPush, FloatPlanesQuantiseWithTiesToEven) {
  StreamBorrow sb(streamBank(), seededHead(5), smallConfig(), smallPi(), "");
  std::vector<float> planes(3 * 64 * 64, 0.0f);
  // Two ties, one value below the range, one above it, and the midpoint: 2.5 goes to 2, 3.5 goes
  // to 4, -0.2 and 1.7 are clamped to 0 and 255, and 0.5 * 255 = 127.5 goes to 128.
  const float values[] = {2.5f / 255.0f, 3.5f / 255.0f, -0.2f, 1.7f, 0.5f};
  const uint8_t want[] = {2, 4, 0, 255, 128};
  for (int i = 0; i < 5; ++i) planes[i] = values[i];
  // Green starts one full plane in, at 64 * 64, and pixel 1 of it must come out at interleaved
  // byte 1 * 3 + 1 = 4. A mistake in the plane order would put it elsewhere.
  planes[64 * 64 + 1] = 3.5f / 255.0f;  // green of pixel 1
  // Checks that dividing by 255 and multiplying back gives exactly 2.5 in float. If it did not,
  // the input would be no tie and the rounding rule would go untested.
  ASSERT_EQ(2.5f / 255.0f * 255.0f, 2.5f);
  FrameResult r;
  const auto kp = mouthKeypoints();
  // The return value is ignored because the first frame is still waiting for its successor; the
  // quantised copy is already there after the push.
  sb.push(planes.data(), kp.data(), &r);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sb.lastRgb()[i * 3], want[i]) << i;
  EXPECT_EQ(sb.lastRgb()[1 * 3 + 1], 4);
}

TEST(StreamBorrowPush, FramesFlowThroughWithOneFrameOfLookAhead) {
  StreamBorrow sb(streamBank(), seededHead(5), smallConfig(), smallPi(), "");
  const Frame f = mouthFrame({214, 211, 209});
  const auto planes = toPlanes(f.rgb, 64);
  const auto kp = mouthKeypoints();
  FrameResult r;
  int results = 0;
  // The first push has nothing to deliver yet, so four pushes return three results and the flush
  // below brings the fourth.
  for (int i = 0; i < 4; ++i)
    if (sb.push(planes.data(), kp.data(), &r)) {
      ++results;
      EXPECT_FALSE(r.skipped) << r.reason;
    }
  EXPECT_TRUE(sb.flush(&r));
  ++results;
  EXPECT_EQ(results, 4);
  // The delivery mask came from the keypoints and is centred on the mouth.
  const auto& m = sb.lastMask();
  EXPECT_GT(m[32 * 64 + 32], 200);
  EXPECT_EQ(m[2 * 64 + 2], 0);
  // A frame without keypoints on the canvas has no pi: the pass skips it.
  std::vector<float> away = kp;
  // Only x is moved, by 5 units or 160 pixels on this canvas, which takes the whole lip region off
  // the right-hand side.
  for (int i = 13; i < 17; ++i) away[3 * i] += 5.0f;
  // The borrow is used again after a flush. This frame is alone in the queue, so its result comes
  // from the flush that follows and not from this push.
  sb.push(planes.data(), away.data(), &r);
  EXPECT_TRUE(sb.flush(&r));
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.reason, "empty-pi");
}

TEST(StreamBorrowWriteBack, DeltaKeepsTheSubByteResidue) {
  const GeometryStamp g = smallStamp();
  std::vector<float> planes(3 * 64 * 64);
  // Each sample sits 0.3 of a byte step above a whole byte value, between 0.3 and 199.3, so
  // quantising it loses a known residue that the write-back has to keep.
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = (static_cast<float>(i % 200) + 0.3f) / 255.0f;
  const std::vector<float> before = planes;
  FrameResult r;
  r.window.assign(32 * 16 * 3, 150);
  // The first window pixel gets both extremes. Its red goes to 0 plus the residue; its green would
  // reach 255.3 / 255 and has to be clamped to 1.
  r.window[0] = 0;
  r.window[1] = 255;
  StreamBorrow::writeWindowDelta(planes.data(), 64, r, g);
  const size_t n = 64 * 64;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const size_t i = c * n + static_cast<size_t>(y) * 64 + x;
        // The stamp's window as half-open ranges: 16 rows from 24 and 32 columns from 16. Samples
        // outside it must be bit for bit unchanged.
        const bool in = y >= 24 && y < 40 && x >= 16 && x < 48;
        if (!in) {
          ASSERT_EQ(planes[i], before[i]);
          continue;
        }
        const uint8_t b = r.window[((y - 24) * 32 + (x - 16)) * 3 + c];
        const float p = before[i];
        // The byte value the crop had when it was quantised. Subtracting it from the original
        // sample leaves just the part that a byte cannot hold.
        const float q = std::nearbyint(std::min(p, 1.0f) * 255.0f) / 255.0f;
        // Compared exactly, so the order of the float operations counts: borrowed byte minus
        // quantised original, plus original, then the clamp. Regrouping the sum could change the
        // last bit.
        ASSERT_EQ(planes[i], std::clamp(b / 255.0f - q + p, 0.0f, 1.0f)) << c << " " << y << " " << x;
      }
  EXPECT_NEAR(planes[24 * 64 + 17], 150.3f / 255.0f, 1e-6);  // 150 plus the residue 0.3
  EXPECT_NEAR(planes[24 * 64 + 16], 0.3f / 255.0f, 1e-6);    // borrowed 0 keeps the residue too
}

TEST(StreamBorrowWriteBack, SkippedLeavesTheCropAndWrongSizeIsRefused) {
  const GeometryStamp g = smallStamp();
  std::vector<float> planes(3 * 64 * 64, 0.25f);
  FrameResult skipped;
  skipped.skipped = true;
  StreamBorrow::writeWindowDelta(planes.data(), 64, skipped, g);
  for (float v : planes) ASSERT_EQ(v, 0.25f);
  std::vector<uint8_t> rgba(64 * 64 * 4, 7);
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), 64, skipped, g);
  // Even a skipped frame makes the RGBA crop opaque: alpha goes from 7 to 255 while the colours
  // keep their value.
  for (size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], i % 4 == 3 ? 255 : 7);

  // The stamp window needs 32 * 16 * 3 = 1536 bytes. With 100 the call throws before it has
  // written a sample, which the loop after it confirms.
  FrameResult wrong;
  wrong.window.assign(100, 1);
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDelta(planes.data(), 64, wrong, g); }),
            "teeth stream: window 100 bytes does not match the stamp window 16x32 — refusing to write back");
  for (float v : planes) ASSERT_EQ(v, 0.25f);

  FrameResult r;
  r.window.assign(32 * 16 * 3, 200);
  // The RGBA form writes the borrowed bytes as they are, with no residue to carry. Row 30, column
  // 20 is inside the window and takes 200; row 10 is above it and keeps 7.
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), 64, r, g);
  EXPECT_EQ(rgba[(30 * 64 + 20) * 4], 200);
  EXPECT_EQ(rgba[(30 * 64 + 20) * 4 + 3], 255);
  EXPECT_EQ(rgba[(10 * 64 + 20) * 4], 7);
}

namespace {

// A ready set of arguments for the C interface. Tests damage one field and call run again. The
// stamp array is filled once in the constructor, so later changes to bank.stamp do not reach it.
struct Clip {
  zu::tessera::BankData bank = streamBank();
  std::vector<uint8_t> head = headArchiveOf(seededHead(6));
  int32_t stamp[12];
  std::vector<uint8_t> frames, masks;
  int n = 0;
  Clip() {
    bank.stamp.toArray(stamp);
    for (int i = 0; i < 5; ++i) {
      Frame f = mouthFrame({static_cast<uint8_t>(200 + i), 205, 210});
      // Frame 2 gets an empty mask, so it is skipped unless the caller supplies a shift for it.
      if (i == 2) std::fill(f.mask.begin(), f.mask.end(), 0);
      frames.insert(frames.end(), f.rgb.begin(), f.rgb.end());
      masks.insert(masks.end(), f.mask.begin(), f.mask.end());
      ++n;
    }
  }
  int run(const int32_t* shifts, std::vector<uint8_t>* windows, std::vector<int32_t>* flags, char* err, int cap,
          const char* config = kHeadConfig) {
    // The fill values 0xAB and -1 show which windows and flags the runner really wrote. Both
    // buffers are reset on each call, so results of an earlier run cannot leak into the next.
    windows->assign(static_cast<size_t>(n) * 32 * 16 * 3, 0xAB);
    flags->assign(n, -1);
    return zu_zezezod_run_shift(bank.bands.data(), bank.n, bank.cent.data(), bank.c_canon, bank.aperture.data(), stamp,
                                head.data(), head.size(), config, frames.data(), masks.data(), shifts, n,
                                windows->data(), flags->data(), err, cap);
  }
};

}  // namespace

TEST(OfflineRunner, EmitsEveryFrameInOrderLikeThePass) {
  Clip clip;
  std::vector<uint8_t> windows;
  std::vector<int32_t> flags;
  char err[256] = "";
  ASSERT_EQ(clip.run(nullptr, &windows, &flags, err, sizeof err), 0) << err;
  // A flag of 1 marks a skipped frame, here the one with the empty mask. Its slot stays in place,
  // so frame i is found at i * wb whatever was skipped before it.
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 1, 0, 0}));
  const size_t wb = 32 * 16 * 3;
  for (size_t i = 0; i < wb; ++i) ASSERT_EQ(windows[2 * wb + i], 0xAB) << "skipped slot untouched";

  // The same clip through the pass directly gives the same windows.
  zu::tessera::TeethPass pass(clip.bank, zu::tessera::loadHeadPt(clip.head), zu::tessera::parseServeConfig(kHeadConfig));
  FrameResult r;
  int k = 0;
  // Counts skipped results as well, because k is the frame's slot in windows; leaving them out
  // would compare later frames with the wrong slot.
  auto check = [&] {
    if (!r.skipped) {
      EXPECT_EQ(0, std::memcmp(r.window.data(), &windows[k * wb], wb)) << k;
    }
    ++k;
  };
  for (int i = 0; i < clip.n; ++i)
    if (pass.push(i, &clip.frames[i * 64 * 64 * 3], &clip.masks[i * 64 * 64], nullptr, &r)) check();
  // The pass also looks one frame ahead: five pushes return four results and this flush the fifth.
  pass.flush(&r);
  check();

  // A plain run equals the shift run with every shift at -10000.
  std::vector<int32_t> none(2 * clip.n, -10000);
  std::vector<uint8_t> windows2;
  std::vector<int32_t> flags2;
  ASSERT_EQ(clip.run(none.data(), &windows2, &flags2, err, sizeof err), 0) << err;
  EXPECT_EQ(windows2, windows);
  EXPECT_EQ(flags2, flags);
  // Starts as zeros and not as 0xAB, so the slot of the skipped frame need not match the one in
  // windows; the flags are what gets compared.
  std::vector<uint8_t> plain(windows.size());
  std::vector<int32_t> plainFlags(clip.n);
  ASSERT_EQ(zu_zezezod_run(clip.bank.bands.data(), clip.bank.n, clip.bank.cent.data(), clip.bank.c_canon,
                           clip.bank.aperture.data(), clip.stamp, clip.head.data(), clip.head.size(), kHeadConfig,
                           clip.frames.data(), clip.masks.data(), clip.n, plain.data(), plainFlags.data(), err,
                           sizeof err),
            0);
  EXPECT_EQ(plainFlags, flags);
}

TEST(OfflineRunner, HostileStampSizesAreRefusedBeforeTheBankIsCopied) {
  // Band and margin of 2^30 make the stored patch 3 * 2^30 rows high, beyond int32: the bank
  // size is taken in full width and refused instead of wrapping into a small copy.
  Clip clip;
  // The bands vector holds small patches, far fewer bytes than this stamp claims, so the refusal
  // has to come before anything is read by the stamp's sizes. No frames and no output buffers are
  // passed.
  const int32_t g = 1 << 30;
  const int32_t hostile[12] = {g, g, 0, 0, g, g, g, 0, g, 0, g, g};
  char err[256] = "";
  EXPECT_NE(zu_zezezod_run(clip.bank.bands.data(), 1, clip.bank.cent.data(), clip.bank.c_canon,
                           clip.bank.aperture.data(), hostile, clip.head.data(), clip.head.size(), kHeadConfig,
                           nullptr, nullptr, 0, nullptr, nullptr, err, sizeof err),
            0);
  EXPECT_STREQ(err,
               "teeth: a bank of 1 donors with stored patches of 3221225472x3221225472 needs more than the 16 GiB a "
               "bank may hold — refusing the bank");
}

TEST(OfflineRunner, GivenShiftsAreUsedAndOutOfRangeOnesSkip) {
  Clip clip;
  // Two values per frame. Frame 1's 5 is out of range, while frame 3's 1 and -1 are served. A
  // first value of -10000 means no shift was given, and the 7 beside it for frame 4 does not cause
  // a skip.
  std::vector<int32_t> shifts = {-10000, 0, 5, 0, 0, 0, 1, -1, -10000, 7};
  std::vector<uint8_t> windows;
  std::vector<int32_t> flags;
  char err[256] = "";
  ASSERT_EQ(clip.run(shifts.data(), &windows, &flags, err, sizeof err), 0) << err;
  // Frame 1 shifted out of range; frame 2 has an empty mask but a given shift, so it is served.
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 0, 0, 0}));
}

TEST(OfflineRunner, FailuresFillTheErrorBufferCutToItsCapacity) {
  Clip clip;
  std::vector<uint8_t> windows;
  std::vector<int32_t> flags;
  char err[256];
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, err, sizeof err, "{\"retrieval\": {}}"), 1);
  EXPECT_STREQ(err,
               "teeth: zezezod_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
               "defaults (W3-01)");
  char small[10];
  // Filled beforehand so that a missing terminator would show. Ten bytes hold the first nine
  // characters of the message and the closing zero.
  std::memset(small, 'Z', sizeof small);
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, small, sizeof small, "{}"), 1);
  EXPECT_STREQ(small, "teeth: ze");
  clip.stamp[6] = 0;  // pad
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, err, sizeof err), 1);
  EXPECT_STREQ(err, "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;");
  // Puts the pad back so that the shortened head is the only fault in the next run. The head is
  // damaged last because nothing restores it.
  clip.stamp[6] = 4;
  clip.head.resize(10);
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, err, sizeof err), 1);
  EXPECT_STREQ(err, "teeth: head .pt is not a zip");
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, nullptr, 0), 1);  // no buffer: still a clean failure
}

// A bundle's four members, loaded and cross-checked, drive a stream borrow end to end.
TEST(StreamBorrowFromBundle, MembersLoadIntoAWorkingBorrow) {
  const std::string dir = scratchDir("bundle_end_to_end");
  // The same text goes into the manifest and the bank file, so the two geometries agree. Its band
  // of 12 x 24 with a margin of 2 on each side gives stored patches of 16 x 28, the stride used
  // below.
  const std::string stamp =
      "{\"canvas_w\": 64, \"canvas_h\": 64, \"window_x0\": 16, \"window_y0\": 24, \"window_w\": 32, \"window_h\": 16, "
      "\"pad\": 4, \"band_r0\": 2, \"band_r1\": 14, \"band_c0\": 4, \"band_c1\": 28, \"shift_margin\": 2}";
  writeFile(dir + "/manifest.json",
            "{\"unified\": {\"crop\": {\"canvas\": 64}, \"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1.0, "
            "\"lip_idx\": [13, 14, 15, 16], \"lip_geom_params\": [0.10, 0.08, 0.074]}}, \"zezezod\": {\"geometry\": " +
                stamp + ", \"bank_pix_fmt\": \"rgb24\"}}");
  writeFile(dir + "/zezezod_bank.v1.json",
            "{\"format\": \"zezezod_bank.v1\", \"geometry\": " + stamp +
                ", \"n_donors\": 4, \"track_order\": [3, 1, 0, 2], \"cent\": [[31, 32], [32, 33], [33, 32], [32, 31]], "
                "\"aperture\": [1, 1, 1, 1], \"c_canon\": [32, 32]}");
  // The track holds the donors in track order: track frame k is donor track_order[k].
  const auto bank = streamBank();
  const size_t stride = 16 * 28 * 3;
  // Has to repeat the track_order written to the bank file above: the first patch in the track is
  // donor 3, the second donor 1.
  const int order[4] = {3, 1, 0, 2};
  std::vector<uint8_t> track(4 * stride);
  for (int k = 0; k < 4; ++k)
    std::copy(bank.bands.begin() + order[k] * stride, bank.bands.begin() + (order[k] + 1) * stride,
              track.begin() + k * stride);
  // The track member holds raw patch bytes here. They are read back with readBytes and handed
  // straight to the reordering, so no video decoder is involved.
  writeFile(dir + "/zezezod_bank.v1.mp4", track);
  writeFile(dir + "/zezezod_head.v1.pt", headArchiveOf(seededHead(6)));
  writeFile(dir + "/zezezod_head.v1.json", std::string(kHeadConfig));

  const zu::ZezezodAttachInputs in = zu::loadZezezodMembers(dir);
  zu::tessera::BankData b;
  b.stamp = in.stamp;
  b.n = in.n_donors;
  b.cent = in.cent;
  b.aperture = in.aperture;
  b.c_canon[0] = in.c_canon[0];
  b.c_canon[1] = in.c_canon[1];
  // Must be sized before the reordering, which writes through a plain pointer: 4 donors * 16 * 28
  // * 3 = 5376 bytes.
  b.bands.resize(static_cast<size_t>(in.n_donors) * in.band_h * in.band_w * 3);
  zu::reorderTrackToDonor(in, readBytes(in.bank_track_path).data(), b.bands.data());
  EXPECT_EQ(b.bands, bank.bands);

  // Captured just to keep the delivery mask notice out of the test output; the text is thrown
  // away.
  testing::internal::CaptureStderr();
  StreamBorrow sb(b, zu::tessera::loadHeadPt(in.head_pt), zu::tessera::parseServeConfig(in.head_json),
                  UnifiedPi::fromManifestJson(in.manifest_json, in.stamp.canvas_w), "");
  testing::internal::GetCapturedStderr();
  const Frame f = mouthFrame({214, 211, 209});
  std::vector<float> planes = toPlanes(f.rgb, 64);
  const auto kp = mouthKeypoints();
  FrameResult r;
  sb.push(planes.data(), kp.data(), &r);
  // A single pushed frame is still waiting for its look-ahead, so the flush is what delivers it.
  // The checks below depend on r, hence the assertion that ends the test.
  ASSERT_TRUE(sb.flush(&r));
  ASSERT_FALSE(r.skipped) << r.reason;
  // Equals the K of 3 in kHeadConfig, although the bank has four donors.
  EXPECT_EQ(r.count, 3);
  const std::vector<float> before = planes;
  StreamBorrow::writeWindowDelta(planes.data(), 64, r, in.stamp);
  EXPECT_EQ(planes[0], before[0]);  // outside the window
  EXPECT_NE(planes, before);        // the borrowed mouth went in
}

TEST(OfflineRunner, HostileNumbersAreRefusedOrSkippedNotOverflowed) {
  Clip clip;
  std::vector<uint8_t> windows;
  std::vector<int32_t> flags;
  char err[256] = "";
  std::vector<int32_t> shifts(2 * clip.n, -10000);
  // INT32_MIN has no positive counterpart in int32, so a range check that negated it would
  // overflow. Both extremes must end as skipped frames; frame 2 is skipped for its empty mask, as
  // it has no shift either.
  shifts[2] = INT32_MIN;  // frame 1
  shifts[6] = 0;
  shifts[7] = INT32_MAX;  // frame 3
  clip.bank.cent[0] = 1e300;  // donor 0 placed at the clamp
  ASSERT_EQ(clip.run(shifts.data(), &windows, &flags, err, sizeof err), 0) << err;
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 1, 1, 0}));
  // Changed after the first run, which needs a valid stamp. The pad is positive and so passes the
  // sign check, and is refused for its size instead.
  clip.stamp[6] = 1 << 30;  // pad
  EXPECT_EQ(clip.run(nullptr, &windows, &flags, err, sizeof err), 1);
  EXPECT_STREQ(err, "teeth: geometry stamp pad=1073741824 is out of range");
}
