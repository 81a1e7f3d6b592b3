/*
 * Checks a scan of JSON text that reports where the values of a given key start, how deeply they
 * are nested and whether they are scalars, and then the rules that choose one of them. Positions
 * are byte offsets, so the tests read the value back from the text at that place. In the choice a
 * top-level scalar beats nested ones, and if several candidates still remain the call fails with a
 * message listing their offsets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "bundle/zu_manifest_key.h"
#include "common/error_of.h"

namespace mk = zu::manifest_key;

namespace {

using zu::testcommon::errorOf;

}  // namespace

// Depth counts open braces and brackets alike. The W inside x is at depth 4: the outer object,
// blk, the array and the array's element.
TEST(ManifestKeyHits, DepthPositionAndScalarOfEveryOccurrence) {
  //                 0         1         2         3         4         5
  //                 0123456789012345678901234567890123456789012345678901234567
  const std::string j = R"({"W": 5, "blk": {"W":  [1], "x": [{"W":"s"}]}, "W" :{}})";
  auto hits = mk::keyHits(j, "W");
  ASSERT_EQ(hits.size(), 4u);
  // The offset is that of the value, not the key: the key takes bytes 1 to 3, then come a colon
  // and a blank, and the 5 is at byte 6.
  EXPECT_EQ(hits[0].pos, 6u);
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_EQ(j[hits[1].pos], '[');
  EXPECT_FALSE(hits[1].scalar);
  EXPECT_EQ(hits[2].depth, 4);
  EXPECT_EQ(j[hits[2].pos], '"');
  EXPECT_TRUE(hits[2].scalar);
  // This key has a blank before its colon and still counts as a key.
  EXPECT_EQ(hits[3].depth, 1);
  EXPECT_FALSE(hits[3].scalar);
}

TEST(ManifestKeyHits, StringsAreSkippedWholeAndOnlyKeysMatch) {
  // Brackets inside strings never change the depth; escaped quotes do not end a string; a string
  // that is a value (not followed by a colon) is not a key even if it spells the key.
  const std::string j = R"({"note": "}}]] \"W\": 1 {{", "a": "W", "W": 7})";
  auto hits = mk::keyHits(j, "W");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_EQ(j.substr(hits[0].pos, 1), "7");
}

TEST(ManifestKeyHits, KeyMatchIsExactBytes) {
  // The raw literal keeps the backslash of N\T as a byte, so this key would match only if escapes
  // were decoded before the comparison.
  const std::string j = R"({"NTx": 1, "xNT": 2, "nt": 3, "N\T": 4})";
  EXPECT_TRUE(mk::keyHits(j, "NT").empty());
}

TEST(ManifestKeyHits, TextEndingBeforeAValueIsNotScalarAndUnterminatedStringStops) {
  auto hits = mk::keyHits("{\"W\":   ", "W");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].scalar);
  // The quote before W closes the value string; the one after W opens a string that never ends.
  EXPECT_TRUE(mk::keyHits("{\"a\": \"open string, \"W\": 1", "W").empty());
  // The broken string ends the scan but does not discard the hit found before it.
  EXPECT_EQ(mk::keyHits("{\"W\": 1, \"unterminated", "W").size(), 1u);
}

TEST(ManifestKeyChoice, TopLevelWinsOverNestedAndNestedAloneIsUsed) {
  const std::string top = R"({"blk": {"W": 2}, "W": 9})";
  EXPECT_EQ(top.substr(mk::scalarValuePos(top, "W"), 1), "9");
  const std::string nestedOnly = R"({"blk": {"crop": 64}})";
  EXPECT_EQ(nestedOnly.substr(mk::scalarValuePos(nestedOnly, "crop"), 2), "64");
  const std::string objectOnly = R"({"W": {"a": 1}})";
  // A key that holds only an object gives npos, the same as a key that is absent.
  EXPECT_EQ(mk::scalarValuePos(objectOnly, "W"), std::string::npos);
  EXPECT_EQ(mk::scalarValuePos("{}", "W"), std::string::npos);
}

TEST(ManifestKeyChoice, AmbiguityMessageListsCountAndOffsets) {
  struct Case {
    const char* json;
    const char* key;
    // Stops before the closing parenthesis, which the fixed text in the loop supplies.
    const char* listing;
  } cases[] = {
      {R"({"W": 1, "W": 2})", "W", "2 scalar occurrences (byte 6, byte 14"},
      {R"({"a": {"crop": 1}, "b": {"crop": 2}, "c": [{"crop": 3}]})", "crop",
       "3 scalar occurrences (byte 15, byte 33, byte 52"},
      // Two top-level ones are listed without the nested one.
      {R"({"H": 1, "x": {"H": 5}, "H": 2})", "H", "2 scalar occurrences (byte 6, byte 29"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        std::string("manifest: key \"") + c.key + "\" is AMBIGUOUS — " + c.listing +
        "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
        "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, "
        "ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the "
        "legacy manifest layout.";
    EXPECT_EQ(errorOf([&] { mk::scalarValuePos(c.json, c.key); }), expected) << c.json;
  }
}

// Unlike scalarValuePos, this lookup never falls back to a nested key. An empty string is a found
// value and differs from nullopt, which also covers a number or an unterminated string.
TEST(ManifestKeyChoice, TopLevelStringRules) {
  EXPECT_EQ(mk::topLevelString(R"({"P_hevc": "p.mov", "x": 1})", "P_hevc"), std::optional<std::string>("p.mov"));
  EXPECT_EQ(mk::topLevelString(R"({"P_hevc":  "a\"b"})", "P_hevc"), std::optional<std::string>("a\\"));
  EXPECT_EQ(mk::topLevelString(R"({"P_hevc": 5})", "P_hevc"), std::nullopt);
  EXPECT_EQ(mk::topLevelString(R"({"blk": {"P_hevc": "nested.mov"}})", "P_hevc"), std::nullopt);
  EXPECT_EQ(mk::topLevelString("{\"P_hevc\": \"unterminated", "P_hevc"), std::nullopt);
  EXPECT_EQ(mk::topLevelString(R"({"P_hevc": ""})", "P_hevc"), std::optional<std::string>(""));
  EXPECT_NE(errorOf([] { mk::topLevelString(R"({"P_rgb": "a", "P_rgb": "b"})", "P_rgb"); })
                .find("manifest: key \"P_rgb\" is AMBIGUOUS — 2 scalar occurrences"),
            std::string::npos);
}
