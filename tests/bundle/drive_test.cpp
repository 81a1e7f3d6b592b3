/*
 * Writes a fixture bundle into a fresh temporary directory, loads its manifest and passes that to
 * zu::loadDrive, then compares the three tables with the fixture patterns or the refusal with its
 * exact text. The tests that expect a refusal damage a drive member or the manifest struct after
 * the bundle is complete, so everything else stays valid. The manifest only points at the
 * directory, so the TempDir has to outlive each load.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/bundle_fixture.h"
#include "bundle/zu_drive.h"
#include "bundle/zu_manifest.h"
#include "common/error_of.h"

using zu::testing::BundleOptions;
using zu::testing::TempDir;
using zu::testing::writeFile;

namespace {

using zu::testcommon::errorOf;

}  // namespace

TEST(Drive, LoadsTheThreeTables) {
  TempDir t;
  BundleOptions o;
  zu::testing::makeBundle(t.path(), o);
  const zu::Drive d = zu::loadDrive(zu::loadManifest(t.path()));
  EXPECT_EQ(d.n, 5);
  EXPECT_EQ(d.xs, zu::testing::patternKeypoints(5, 1.0f));
  EXPECT_EQ(d.xd, zu::testing::patternKeypoints(5, -3.0f));
  // The fixture writes si[d] = d % NT, so 5 frames over NT = 3 give 0, 1, 2, 0, 1.
  EXPECT_EQ(d.si, (std::vector<int32_t>{0, 1, 2, 0, 1}));
}

TEST(Drive, CanonicalIdleLoopSpellings) {
  TempDir t;
  zu::testing::makeBundle(t.path(), BundleOptions());
  // rename does not create parent directories, and makeBundle only made drive/.
  zu::testing::makeDirs(t / "idle_loop");
  ASSERT_EQ(::rename((t / "drive/xs.f32").c_str(), (t / "idle_loop/source_keypoints.f32").c_str()), 0);
  ASSERT_EQ(::rename((t / "drive/xd.f32").c_str(), (t / "idle_loop/driven_keypoints.f32").c_str()), 0);
  ASSERT_EQ(::rename((t / "drive/si.i32").c_str(), (t / "idle_loop/source_index.i32").c_str()), 0);
  const zu::Drive d = zu::loadDrive(zu::loadManifest(t.path()));
  EXPECT_EQ(d.xd, zu::testing::patternKeypoints(5, -3.0f));
  EXPECT_EQ(d.si[4], 1);
}

// With NT = 3 the valid si values are 0 to 2. Five frames need 5 * 4 = 20 bytes of si and 5 * 63 *
// 4 = 1260 bytes each of xs and xd.
TEST(Drive, RefusesBadTables) {
  struct Case {
    const char* what;
    const char* member;
    std::string bytes;
    std::string message;  // "$PATH" = the member's path
  } cases[] = {
      {"si equal to NT", "drive/si.i32", zu::testing::bytesOf(std::vector<int32_t>{0, 1, 3, 0, 0}),
       "drive: si out of range"},
      {"negative si", "drive/si.i32", zu::testing::bytesOf(std::vector<int32_t>{0, -1, 0, 0, 0}),
       "drive: si out of range"},
      {"si one entry short", "drive/si.i32", zu::testing::bytesOf(std::vector<int32_t>{0, 1, 2, 0}),
       "size mismatch $PATH"},
      {"xs one byte too long", "drive/xs.f32",
       zu::testing::bytesOf(zu::testing::patternKeypoints(5, 1.0f)) + "\x01", "size mismatch $PATH"},
      {"xd one frame short", "drive/xd.f32", zu::testing::bytesOf(zu::testing::patternKeypoints(4, 1.0f)),
       "size mismatch $PATH"},
  };
  for (const Case& c : cases) {
    TempDir t;
    zu::testing::makeBundle(t.path(), BundleOptions());
    writeFile(t / c.member, c.bytes);
    std::string expected = c.message;
    if (expected.find("$PATH") != std::string::npos) expected.replace(expected.find("$PATH"), 5, t / c.member);
    const zu::Manifest m = zu::loadManifest(t.path());
    EXPECT_EQ(errorOf([&] { zu::loadDrive(m); }), expected) << c.what;
  }
}

TEST(Drive, MissingTableAndNegativeCount) {
  TempDir t;
  zu::testing::makeBundle(t.path(), BundleOptions());
  zu::Manifest m = zu::loadManifest(t.path());
  ::unlink((t / "drive/xd.f32").c_str());
  EXPECT_EQ(errorOf([&] { zu::loadDrive(m); }), "cannot open " + (t / "drive/xd.f32"));
  // xd.f32 is still missing here, so getting the count message shows that the count is checked
  // before that table is opened.
  m.frames = -2;
  EXPECT_EQ(errorOf([&] { zu::loadDrive(m); }), zu::kBadDriveFramesMessage);
}

TEST(Drive, ZeroFramesNeedsEmptyTables) {
  TempDir t;
  BundleOptions o;
  o.frames = 0;
  zu::testing::makeBundle(t.path(), o);
  const zu::Manifest m = zu::loadManifest(t.path());
  const zu::Drive d = zu::loadDrive(m);
  EXPECT_EQ(d.n, 0);
  EXPECT_TRUE(d.xs.empty() && d.xd.empty() && d.si.empty());
  // Four zero bytes are one whole int32 with the in-range index 0, so only the size can be
  // refused.
  writeFile(t / "drive/si.i32", std::string(4, '\0'));
  EXPECT_EQ(errorOf([&] { zu::loadDrive(m); }), "size mismatch " + (t / "drive/si.i32"));
}
