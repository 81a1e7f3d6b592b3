// Prior and bundle queries of the C interface on bundle-kit bundles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/zu_simd.h"
#include "render/test_renderer_kit.h"
#include "zu/zu.h"

namespace {

namespace fs = std::filesystem;

// Holds the two bundles these tests use. The raw one is a private copy because one of its files is
// renamed, which must not happen in the shared kit; the video one is used unchanged. Members are
// initialised before the constructor body, so the target directory is there when the copy starts.
struct Kits {
  zu::test::TempDir raw{"prior_kit_raw"};  // P.f16, pooled features under the canonical spelling
  std::string video = zu::test::sharedKit("--nt 4 --crop 64 --width 128 --height 96 --frames 4 --prior hevc");
  Kits() {
    zu::test::copyTree(zu::test::sharedKit("--nt 4 --crop 64 --width 128 --height 96 --frames 4"), raw.path());
    fs::rename(raw.path() + "/pooled64.f16", raw.path() + "/pooled_features.f16");
  }
};

// Built once on first use and then shared read-only by the tests.
const Kits& kits() {
  static const Kits k;
  return k;
}

TEST(PriorApi, ResolveHandle) {
  const std::string dir = kits().raw.path();
  // Exactly the path plus its terminator. The 'x' fill makes sure the terminating zero was written
  // by the call.
  std::vector<char> out(dir.size() + 1, 'x');
  ASSERT_EQ(zu_bundle_resolve_handle(dir.c_str(), out.data(), out.size()), 1) << zu_last_error();
  EXPECT_EQ(std::string(out.data()), dir);
  EXPECT_STREQ(zu_last_error(), "");
  // One byte less is refused, and the buffer is emptied instead of holding a cut-off path.
  EXPECT_EQ(zu_bundle_resolve_handle(dir.c_str(), out.data(), out.size() - 1), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_STREQ(zu_last_error(), "zu_bundle_resolve_handle: buffer too small");
  // A null path fails without a message, and the one left by the previous call is gone.
  EXPECT_EQ(zu_bundle_resolve_handle(nullptr, out.data(), out.size()), -1);
  EXPECT_STREQ(zu_last_error(), "");
  EXPECT_EQ(zu_bundle_resolve_handle(dir.c_str(), nullptr, 10), -1);
  EXPECT_EQ(zu_bundle_resolve_handle(dir.c_str(), out.data(), 0), -1);
}

TEST(PriorApi, DamagedContainerFailsInsideTheCalls) {
  zu::test::TempDir dir("prior_damaged");
  const std::string imx = dir.path() + "/broken.imx";
  {
    std::ofstream f(imx, std::ios::binary);
    const char head[8] = {'I', 'M', 'X', 0, 2, 0, 5, 0};  // five members, then a truncated table
    f.write(head, 8);
    f << "short";
  }
  // The environment belongs to the whole process, so the variable is removed again at the end of
  // the test.
  setenv("ZU_IMX_UNWRAP_ROOT", dir.path().c_str(), 1);
  char out[4096] = "x";
  EXPECT_EQ(zu_bundle_resolve_handle(imx.c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
  const std::string e = zu_last_error();
  EXPECT_EQ(e.rfind("zu_bundle_resolve_handle: ", 0), 0u) << e;
  // A message longer than its prefix shows that a cause follows.
  EXPECT_GT(e.size(), std::strlen("zu_bundle_resolve_handle: "));
  // Puts a character back so that the next check sees what the second call wrote, not the zero
  // left by the first.
  out[0] = 'x';
  EXPECT_EQ(zu_bundle_resolve_member(imx.c_str(), "M.f32", out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
  unsetenv("ZU_IMX_UNWRAP_ROOT");
}

TEST(PriorApi, ResolveMemberUsesCanonicalSpellingAndLeavesLastErrorAlone) {
  const std::string dir = kits().raw.path();
  // Plants an error whose text must still be there at the end, after successes, a miss and
  // failures of the member lookup.
  zu_create(nullptr, nullptr, 0, nullptr);
  const std::string before = zu_last_error();
  char out[4096];
  // Asked for under one spelling, the file is found under the other, and the path returned is that
  // of the file on disk.
  EXPECT_EQ(zu_bundle_resolve_member(dir.c_str(), "pooled64.f16", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir + "/pooled_features.f16");
  // An absent member gives 0 but still fills in the path it would have. That differs from -1,
  // where the buffer comes back empty.
  EXPECT_EQ(zu_bundle_resolve_member(dir.c_str(), "nothing.f16", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir + "/nothing.f16");
  const std::string expected = dir + "/M.f32";
  // The length without the terminator is one byte too small; the same call with one more byte
  // succeeds below.
  EXPECT_EQ(zu_bundle_resolve_member(dir.c_str(), "M.f32", out, expected.size()), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(zu_bundle_resolve_member(dir.c_str(), "M.f32", out, expected.size() + 1), 1);
  EXPECT_EQ(zu_bundle_resolve_member(nullptr, "M.f32", out, sizeof out), -1);
  EXPECT_EQ(zu_bundle_resolve_member(dir.c_str(), nullptr, out, sizeof out), -1);
  EXPECT_EQ(std::string(zu_last_error()), before);
}

TEST(PriorApi, OpenRefusals) {
  EXPECT_EQ(zu_prior_open(nullptr, 2, 0), nullptr);
  EXPECT_STREQ(zu_last_error(), "zu_prior_open: NULL bundle_dir");
  // The raw bundle has no prior video to play.
  EXPECT_EQ(zu_prior_open(kits().raw.path().c_str(), 2, 0), nullptr);
  const std::string e = zu_last_error();
  EXPECT_EQ(e.rfind("zu_prior_open: this bundle carries neither a raw P.f16 nor P_hevc.mov (", 0), 0u) << e;
  // A null handle has zero row bytes and an empty backend name, and closing it is allowed.
  EXPECT_EQ(zu_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(zu_prior_backend(nullptr), "");
  zu_prior_close(nullptr);
}

TEST(PriorApi, PlaysTheVideoPrior) {
  zu_prior* p = zu_prior_open(kits().video.c_str(), 0, -1);
  ASSERT_NE(p, nullptr) << zu_last_error();
  EXPECT_STREQ(zu_last_error(), "");
  EXPECT_STRNE(zu_prior_backend(p), "");
  const size_t bytes = zu_prior_row_bytes(p);
  // Three planes of 64 x 64 half floats at two bytes each make 24576 bytes.
  ASSERT_EQ(bytes, size_t(64) * 64 * 6);
  std::vector<uint8_t> row(bytes), other(bytes);
  // One byte short is refused, and the message names both sizes, 24575 and 24576.
  EXPECT_EQ(zu_prior_row(p, 0, row.data(), bytes - 1), 0);
  EXPECT_EQ(std::string(zu_last_error()), "zu_prior_row: cap " + std::to_string(bytes - 1) + " < row bytes " + std::to_string(bytes));
  EXPECT_EQ(zu_prior_row(p, 0, nullptr, bytes), 0);
  EXPECT_STREQ(zu_last_error(), "zu_prior_row: NULL prior/out");
  EXPECT_EQ(zu_prior_row(nullptr, 0, row.data(), bytes), 0);
  EXPECT_STREQ(zu_last_error(), "zu_prior_row: NULL prior/out");

  ASSERT_EQ(zu_prior_row(p, 0, row.data(), bytes), 1) << zu_last_error();
  // Row 3 is the last of the four frames; row 4 is refused further down.
  ASSERT_EQ(zu_prior_row(p, 3, other.data(), bytes), 1) << zu_last_error();
  // Three half planes of the drawn face in 0..1: the skin at the crop's middle is bright and warm.
  std::vector<float> f(64 * 64 * 3);
  zu::halfToFloat(reinterpret_cast<const uint16_t*>(row.data()), f.data(), f.size());
  // Row 40, column 32 is index 2592; the other two channels follow at 6688 and 10784, one plane of
  // 4096 apart.
  const size_t mid = 40 * 64 + 32;
  EXPECT_NEAR(f[mid], 0.93f, 0.06f);
  EXPECT_NEAR(f[64 * 64 + mid], 0.76f, 0.06f);
  EXPECT_NEAR(f[2 * 64 * 64 + mid], 0.62f, 0.06f);
  EXPECT_NE(std::memcmp(row.data(), other.data(), bytes), 0);  // the backdrop hue differs per frame

  EXPECT_EQ(zu_prior_row(p, 4, row.data(), bytes), 0);
  EXPECT_EQ(std::string(zu_last_error()).rfind("zu_prior_row: ", 0), 0u);
  EXPECT_GT(std::strlen(zu_last_error()), std::strlen("zu_prior_row: "));
  zu_prior_close(p);
}

}  // namespace
