// A host that switched the process to a decimal-comma locale (setlocale(LC_ALL, "")) still reads
// every number of the bundle and engine files as written: 0.6 stays 0.6, not 0.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "audio/zu_a2x_meta.h"
#include "base/zu_number.h"
#include "bundle/zu_manifest.h"
#include "common/env_guard.h"
#include "common/temp_dir.h"
#include "render/test_renderer_kit.h"
#include "zezezod/zu_lip_contour.h"
#include "zezezod/zu_tessera_json.h"

namespace {

// Compiles de_DE.UTF-8 into a scratch locale directory with Debian's localedef and switches this
// process to it the way a host does; restores the "C" locale on destruction.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() : dir_(zu::testcommon::systemTempRoot(), "zu_locale") {
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_.path() + "/de_DE.UTF-8' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      reason_ = "localedef could not build de_DE.UTF-8 (install Debian's locales package)";
      return;
    }
    locpath_.emplace("LOCPATH", dir_.path());
    lcAll_.emplace("LC_ALL", "de_DE.UTF-8");
    if (!std::setlocale(LC_ALL, "") || std::string(std::localeconv()->decimal_point) != ",") {
      reason_ = "the process did not switch to a decimal-comma locale";
      std::setlocale(LC_ALL, "C");
    }
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
  const std::string& unavailable() const { return reason_; }

 private:
  zu::testcommon::TempDir dir_;
  std::optional<zu::testcommon::EnvGuard> locpath_, lcAll_;
  std::string reason_;
};

TEST(DecimalCommaHost, EveryParserReadsPointDecimals) {
  const std::string kit = zu::test::sharedKit("--nt 5 --crop 64 --width 160 --height 120 --frames 10");
  DecimalCommaLocale locale;
  if (!locale.unavailable().empty()) GTEST_SKIP() << locale.unavailable();
  // The C library itself now reads "0.5" as 0: the parsers below must not.
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);

  EXPECT_EQ(zu::text::toDouble("0.5", nullptr), 0.5);
  EXPECT_FLOAT_EQ(zu::loadManifest(kit).unsharp.amount, 0.6f);  // the kit writes "amount": 0.6
  EXPECT_EQ(zu::tessera::json::parse("{\"cent\": [12.25, 0.5]}").req("cent").arr.at(0).num, 12.25);
  const auto lip = zu::tessera::LipContour::fromTemplateJson(
      "{\"format\": \"lip-template-v1\", \"canvas\": 128, \"feather_px\": 2.5, "
      "\"u_canon\": [[-1, -1], [1, -1], [1, 1], [-1, 1]], \"lip_idx\": [13, 14, 15, 16]}",
      128);
  EXPECT_EQ(lip.feather(), 2.5f);
  EXPECT_TRUE(zu::a2x::metaBool("{\"short_window\": 0.5}", "short_window", false));
}

}  // namespace
