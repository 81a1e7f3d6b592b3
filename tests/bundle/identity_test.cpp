/*
 * Opens fixture bundles through zu::Identity and checks the per-frame data it serves, or the exact
 * text of its refusal, against the patterns the fixture wrote. Members are removed, resized or
 * renamed after the manifest is loaded and before the Identity is built, so the constructor is
 * what meets the change. The video prior tests also depend on process-wide state: the installed
 * opener, which OpenerGuard clears, and the static counters of FakePriorVideo, which a test resets
 * before it counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/bundle_fixture.h"
#include "bundle/zu_identity.h"
#include "bundle/zu_manifest.h"
#include "common/error_of.h"

using zu::testing::BundleOptions;
using zu::testing::TempDir;
using zu::testing::writeFile;

namespace {

using zu::testcommon::errorOf;

// The returned manifest refers to files inside t, so t must stay alive while an Identity is built
// from it. Later edits to the members do not alter the manifest already read.
zu::Manifest bundleManifest(const TempDir& t, const BundleOptions& o) {
  zu::testing::makeBundle(t.path(), o);
  return zu::loadManifest(t.path());
}

// Clears the process-wide video prior opener when a test ends.
struct OpenerGuard {
  explicit OpenerGuard(zu::PriorVideoOpener o) { zu::setPriorVideoOpener(o); }
  // Runs on an early return from a failed ASSERT too, so the fake player cannot leak into the next
  // test.
  ~OpenerGuard() { zu::setPriorVideoOpener(nullptr); }
};

// A video prior player double: frame si is crop*crop*3 halfs all equal to si + 100.
struct FakePriorVideo : zu::PriorVideo {
  // Static because the Identity owns the player and the test has no handle on it; atomic because
  // several threads may make the first call together.
  static std::atomic<int> opened;
  static std::atomic<int> fetched;
  int crop;
  // One buffer serves every frame, so a pointer from an earlier frameAt call shows the new values
  // after the next call.
  std::vector<uint16_t> frame;
  explicit FakePriorVideo(int c) : crop(c), frame(size_t(c) * c * 3) {}
  const uint16_t* frameAt(int si) override {
    ++fetched;
    std::fill(frame.begin(), frame.end(), uint16_t(si + 100));
    return frame.data();
  }
  zu::DriverCursor* cursor() override { return nullptr; }
  std::string name() const override { return "fake/444"; }
  // This and the seek count are nonzero so that a forwarded value differs from the 0 that a mapped
  // prior reports.
  size_t residentBytes() const override { return 4242; }
  uint64_t seeks() const override { return 7; }
};
std::atomic<int> FakePriorVideo::opened{0};
std::atomic<int> FakePriorVideo::fetched{0};

std::unique_ptr<zu::PriorVideo> openFake(const zu::Manifest& m) {
  // Counted before the sleep, so a second thread that gets in while the first is still waiting
  // shows up in the total.
  ++FakePriorVideo::opened;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for racing first calls
  return std::make_unique<FakePriorVideo>(m.crop);
}

// The manifest names prior.mov but the file is not created; a test must write it before building
// the Identity, or the constructor refuses. The inner quotes are needed because extraKeys holds
// raw JSON text.
BundleOptions videoOnly() {
  BundleOptions o;
  o.withP = false;
  o.extraKeys = {{"P_hevc", "\"prior.mov\""}};
  return o;
}

}  // namespace

TEST(Identity, MapsMembersAndServesEveryFrame) {
  TempDir t;
  BundleOptions o;
  const zu::Manifest m = bundleManifest(t, o);
  zu::Identity id(m);
  EXPECT_EQ(id.NT(), 3);
  EXPECT_EQ(id.crop(), 4);
  EXPECT_TRUE(id.hasP());
  EXPECT_FALSE(id.hasFsRed());
  EXPECT_FALSE(id.priorIsVideo());
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  EXPECT_EQ(id.priorSeeks(), 0u);
  // 4 * 4 * 3 = 48 halves per frame, so the probes below read halves 0, 24 and 47. The last one of
  // each frame would expose a wrong stride or a short mapping.
  const size_t pHalfs = size_t(o.crop) * o.crop * 3;
  for (int si = 0; si < o.NT; ++si) {
    for (size_t k : {size_t(0), size_t(1), zu::kPooledHalfsPerFrame - 1})
      EXPECT_EQ(id.pooled64(si)[k], zu::testing::patternHalf(zu::testing::kPooledSeed, si, k)) << si << " " << k;
    for (size_t k : {size_t(0), pHalfs / 2, pHalfs - 1})
      EXPECT_EQ(id.P(si)[k], zu::testing::patternHalf(zu::testing::kPSeed, si, k)) << si << " " << k;
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(id.M(si)[k], zu::testing::patternM(si, k));
    id.walkP(si);  // nothing to walk for a mapped prior
  }
}

// Some deltas keep whole elements: -2 removes one half, 4 bytes are one float, and -131072 removes
// exactly one pooled frame of 65536 halves. A check for divisibility alone would accept these, so
// the size must match NT exactly.
TEST(Identity, EveryMemberOfTheWrongSizeIsRefused) {
  struct Case {
    const char* member;
    long delta;  // bytes added (positive) or removed (negative)
  } cases[] = {
      {"pooled64.f16", +1}, {"pooled64.f16", -1}, {"pooled64.f16", -131072},
      {"P.f16", +1},        {"P.f16", -2},        {"fs_red.f16", +1},
      {"fs_red.f16", -1},   {"M.f32", +1},        {"M.f32", +4},
      {"M.f32", -4},        {"M.f32", -1},
  };
  for (const Case& c : cases) {
    TempDir t;
    BundleOptions o;
    // The fixture leaves fs_red.f16 out by default, and the cases that resize it need the file to
    // exist.
    o.withFsRed = true;
    const zu::Manifest m = bundleManifest(t, o);
    const std::string path = t / c.member;
    std::string bytes = zu::testing::readFile(path);
    if (c.delta > 0) bytes += std::string(size_t(c.delta), '\x7f');
    else bytes.resize(bytes.size() - size_t(-c.delta));
    writeFile(path, bytes);
    EXPECT_EQ(errorOf([&] { zu::Identity id(m); }), "size mismatch " + path) << c.member << " " << c.delta;
  }
}

// P.f16 is not listed because its absence is judged together with fs_red.f16 and the video prior,
// with different messages; WarpPriorGuard covers that.
TEST(Identity, MissingAlwaysNeededMembers) {
  struct Case {
    const char* member;
  } cases[] = {{"pooled64.f16"}, {"M.f32"}};
  for (const Case& c : cases) {
    TempDir t;
    const zu::Manifest m = bundleManifest(t, BundleOptions());
    ::unlink((t / c.member).c_str());
    EXPECT_EQ(errorOf([&] { zu::Identity id(m); }), "cannot open " + (t / c.member));
  }
}

TEST(Identity, CanonicalSpellingsAreMapped) {
  TempDir t;
  // The manifest is loaded before the renames, so the alternative names have to be found when the
  // Identity is built.
  const zu::Manifest m = bundleManifest(t, BundleOptions());
  ASSERT_EQ(::rename((t / "pooled64.f16").c_str(), (t / "pooled_features.f16").c_str()), 0);
  ASSERT_EQ(::rename((t / "P.f16").c_str(), (t / "source_frames.f16").c_str()), 0);
  ASSERT_EQ(::rename((t / "M.f32").c_str(), (t / "paste_transform.f32").c_str()), 0);
  zu::Identity id(m);
  EXPECT_EQ(id.pooled64(2)[5], zu::testing::patternHalf(zu::testing::kPooledSeed, 2, 5));
  EXPECT_EQ(id.P(1)[3], zu::testing::patternHalf(zu::testing::kPSeed, 1, 3));
  EXPECT_EQ(id.M(2)[4], zu::testing::patternM(2, 4));
}

TEST(Identity, RescalesPasteTransformsToTheCanvas) {
  struct Case {
    // The canvas is 30x20. The cases give scales of 1 and 1, 2 and 2, 0.5 and 2, and finally 30/7
    // and 20/3, which are inexact and make the rounding matter.
    int mSrcW, mSrcH;
  } cases[] = {{30, 20}, {15, 10}, {60, 10}, {7, 3}};
  for (const Case& c : cases) {
    TempDir t;
    BundleOptions o;
    o.mSrcW = c.mSrcW;
    o.mSrcH = c.mSrcH;
    zu::Identity id(bundleManifest(t, o));
    const double sx = 30.0 / c.mSrcW, sy = 20.0 / c.mSrcH;
    for (int f = 0; f < o.NT; ++f) {
      for (int k = 0; k < 6; ++k) {
        const float authored = zu::testing::patternM(f, k);
        // Entries 0 to 2 scale with the width and 3 to 5 with the height. For a 15x10 stamp, frame
        // 1 has 10.5 at k = 0, which becomes 21, and 13.5 at k = 3, which becomes 27. Multiplying
        // in double and rounding once to float is what the bit comparison requires.
        const float want = float(double(authored) * (k < 3 ? sx : sy));
        // Bit-for-bit: unchanged when the stamp is the canvas, one double product otherwise.
        EXPECT_EQ(std::memcmp(&id.M(f)[k], &want, 4), 0) << c.mSrcW << "x" << c.mSrcH << " f" << f << " k" << k;
      }
    }
  }
}

TEST(Identity, RescaleWithoutStampIsRefused) {
  TempDir t;
  zu::Manifest m = bundleManifest(t, BundleOptions());
  // Built while the stamp is still 30x20, equal to the canvas, so M holds the fixture values
  // unscaled and any change by the refused call below would show.
  zu::Identity id(m);
  m.M_src_h = 0;
  EXPECT_EQ(errorOf([&] { id.rescaleM(m); }),
            "zu::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
            "knowing the space it was authored in");
  EXPECT_EQ(id.M(1)[0], zu::testing::patternM(1, 0));  // untouched
}

TEST(Identity, HandBuiltManifestWithoutDimsIsRefused) {
  TempDir t;
  zu::Manifest m = bundleManifest(t, BundleOptions());
  // Changed after loading, so the refusal must come from the Identity constructor and not from the
  // manifest parser.
  m.NT = 0;
  EXPECT_EQ(errorOf([&] { zu::Identity id(m); }), "manifest: bad dims");
}

// Every case leaves out both P.f16 and fs_red.f16, so the outcome depends only on the extra
// manifest keys and files.
TEST(Identity, WarpPriorGuard) {
  const std::string noPrior =
      " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the renderer has no warp prior "
      "and zu::Identity would hand it a null pointer. REFUSING to create a session.";
  struct Case {
    const char* what;
    zu::testing::ManifestKeys extraKeys;
    std::vector<std::string> extraFiles;
    std::string message;  // "$DIR" = bundle directory; empty = accepted
  } cases[] = {
      {"no prior at all", {}, {}, "this bundle carries neither P.f16" + noPrior},
      {"P_rgb names a file the identity cannot map",
       {{"P_rgb", "\"frames_rgb.f16\""}},
       {"frames_rgb.f16"},
       "this bundle's manifest names its raw warp prior 'frames_rgb.f16' (P_rgb) but zu::Identity maps the welded "
       "name P.f16 and would find nothing — it maps NOTHING silently and Identity::P(si) is then an offset from a "
       "null pointer. REFUSING rather than rendering off a prior nothing will read."},
      {"P_rgb names a missing file", {{"P_rgb", "\"frames_rgb.f16\""}}, {}, "this bundle carries neither frames_rgb.f16" + noPrior},
      {"empty P_hevc", {{"P_hevc", "\"\""}}, {"P_hevc.mov"}, "this bundle carries neither P.f16" + noPrior},
      {"P_hevc not a string", {{"P_hevc", "7"}}, {"P_hevc.mov"}, "this bundle carries neither P.f16" + noPrior},
      {"P_hevc only nested", {{"blk", "{\"P_hevc\": \"prior.mov\"}"}}, {"prior.mov"},
       "this bundle carries neither P.f16" + noPrior},
      {"P_hevc names a missing video",
       {{"P_hevc", "\"prior.mov\""}},
       {},
       "this bundle's manifest names P_hevc 'prior.mov' and the file is not there ($DIR/prior.mov) — the renderer "
       "has no warp prior. REFUSING to create a session."},
      {"P_hevc names an existing video", {{"P_hevc", "\"prior.mov\""}}, {"prior.mov"}, ""},
      {"P_hevc found under its canonical spelling", {{"P_hevc", "\"P_hevc.mov\""}}, {"source_frames.hevc"}, ""},
  };
  for (const Case& c : cases) {
    TempDir t;
    BundleOptions o;
    o.withP = false;
    o.extraKeys = c.extraKeys;
    const zu::Manifest m = bundleManifest(t, o);
    // The accepted cases pass with this five-byte text as the video, so construction looks for the
    // file without decoding it.
    for (const std::string& f : c.extraFiles) writeFile(t / f, "video");
    std::string expected = c.message.empty() ? zu::testcommon::kNoError : c.message;
    for (size_t p = expected.find("$DIR"); p != std::string::npos; p = expected.find("$DIR"))
      expected.replace(p, 4, t.path());
    // The standalone check and the constructor must agree on each case, down to the wording.
    EXPECT_EQ(errorOf([&] { zu::ensureIdentityMembers(m); }), expected) << c.what;
    EXPECT_EQ(errorOf([&] { zu::Identity id(m); }), expected) << c.what;
  }
}

// fs_red.f16 alone is enough for construction to succeed; the missing prior only becomes an error
// when P is requested.
TEST(Identity, ReducedFeaturesOnlyHasNoPrior) {
  TempDir t;
  BundleOptions o;
  o.withP = false;
  o.withFsRed = true;
  zu::Identity id(bundleManifest(t, o));
  EXPECT_FALSE(id.hasP());
  EXPECT_TRUE(id.hasFsRed());
  EXPECT_FALSE(id.priorIsVideo());
  EXPECT_EQ(id.priorBackend(), "none");
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  // The last half of the last frame is the farthest offset in the file.
  EXPECT_EQ(id.fsRed(2)[zu::kFsRedHalfsPerFrame - 1],
            zu::testing::patternHalf(zu::testing::kFsRedSeed, 2, zu::kFsRedHalfsPerFrame - 1));
  EXPECT_EQ(id.fsRed(0)[9], zu::testing::patternHalf(zu::testing::kFsRedSeed, 0, 9));
  // Asking for P anyway looks for a video to play and refuses.
  EXPECT_EQ(errorOf([&] { id.P(0); }), "this bundle carries neither a raw P.f16 nor P_hevc.mov (" +
                                           (t / "P_hevc.mov") +
                                           ") — there is no warp prior to play. REFUSING to create a session.");
}

TEST(Identity, VideoPriorIsRecordedAndRefusedWithoutAPlayer) {
  TempDir t;
  const zu::Manifest m = bundleManifest(t, videoOnly());
  writeFile(t / "prior.mov", "video");
  // The opener is process-wide, so it is cleared here instead of relying on what ran earlier.
  zu::setPriorVideoOpener(nullptr);
  // Construction succeeds without a player and records the path; the refusal comes from each call
  // that needs the video.
  zu::Identity id(m);
  EXPECT_TRUE(id.priorIsVideo());
  EXPECT_EQ(id.hevcPath(), t / "prior.mov");
  const std::string refusal = "this bundle's warp prior is video-coded (" + (t / "prior.mov") +
                              ") and no video prior player is installed in this build — REFUSING to render "
                              "without a warp prior.";
  EXPECT_EQ(errorOf([&] { id.P(0); }), refusal);
  EXPECT_EQ(errorOf([&] { id.priorBackend(); }), refusal);
  EXPECT_EQ(errorOf([&] { id.walkP(1); }), refusal);
}

TEST(Identity, VideoPriorIsOpenedOnceThroughTheInstalledPlayer) {
  TempDir t;
  const zu::Manifest m = bundleManifest(t, videoOnly());
  writeFile(t / "prior.mov", "video");
  // Declared before the Identity, so it is destroyed after it and the opener stays installed for
  // the whole life of id.
  OpenerGuard guard(openFake);
  FakePriorVideo::opened = 0;
  FakePriorVideo::fetched = 0;
  zu::Identity id(m);
  std::vector<std::thread> racers;
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<std::string> backends(4);
  for (int i = 0; i < 4; ++i) racers.emplace_back([&, i] { backends[i] = id.priorBackend(); });
  for (auto& r : racers) r.join();
  EXPECT_EQ(FakePriorVideo::opened.load(), 1);
  for (const std::string& b : backends) EXPECT_EQ(b, "fake/444");
  EXPECT_EQ(id.P(2)[0], 102);
  EXPECT_EQ(id.P(2)[3 * 4 * 4 - 1], 102);
  id.walkP(1);
  // Two P(2) calls and one walkP(1) make three fetches: repeating a frame asks the player again,
  // and priorBackend fetches nothing.
  EXPECT_EQ(FakePriorVideo::fetched.load(), 3);
  EXPECT_EQ(id.priorResidentBytes(), 4242u);
  EXPECT_EQ(id.priorSeeks(), 7u);
  EXPECT_EQ(FakePriorVideo::opened.load(), 1);
}

TEST(Identity, VideoPriorOpenFailureIsRetriedOnTheNextCall) {
  TempDir t;
  const zu::Manifest m = bundleManifest(t, videoOnly());
  writeFile(t / "prior.mov", "video");
  // Static so that the lambda can use it without a capture. Its initialiser runs once per process,
  // hence the separate reset on each run of the test.
  static std::atomic<int> attempts{0};
  attempts = 0;
  OpenerGuard guard([](const zu::Manifest& mm) -> std::unique_ptr<zu::PriorVideo> {
    // The post-increment makes the first call see 0 and throw, while the second sees 1 and returns
    // a player.
    if (attempts++ == 0) throw std::runtime_error("decoder not ready");
    return std::make_unique<FakePriorVideo>(mm.crop);
  });
  zu::Identity id(m);
  EXPECT_EQ(errorOf([&] { id.P(0); }), "decoder not ready");
  // The failed open must not be remembered: this call opens again and gets frame 0, filled with 0
  // + 100.
  EXPECT_EQ(id.P(0)[0], 100);
  EXPECT_EQ(attempts.load(), 2);
}
