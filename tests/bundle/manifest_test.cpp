/*
 * Checks how loadManifest turns a bundle's manifest.json into a record, and what it says when it
 * refuses one. Most tests take the fixture's valid key list, change a key or two, write the text
 * to a temporary directory and load it, so a failure points at the changed keys. Paths and byte
 * offsets in expected messages are worked out from the directory and text in use. The remaining
 * tests cover the environment override for a missing stamp, the optional lip template and
 * independence from the host's locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "bundle/bundle_fixture.h"
#include "bundle/zu_manifest.h"

using zu::testing::BundleOptions;
using zu::testing::EnvGuard;
using zu::testing::ManifestKeys;
using zu::testing::TempDir;

namespace {

// The fixture's manifest keys with one key replaced (value nullopt removes it), extra keys appended.
ManifestKeys keysWith(const std::string& key, std::optional<std::string> value, const ManifestKeys& extra = {}) {
  // A replaced key keeps its place in the list and the others keep their order, so the text
  // differs from the valid manifest in that one spot and at its end.
  ManifestKeys out;
  for (auto& kv : BundleOptions().manifestKeys()) {
    if (kv.first != key) out.push_back(kv);
    else if (value) out.push_back({key, *value});
  }
  // Extras are added without looking for duplicates, which is what lets a case declare W twice.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void writeManifest(const TempDir& t, const std::string& text) { zu::testing::writeFile(t / "manifest.json", text); }

// Puts success and refusal into one string, so a table can expect "(loaded)" in the same column as
// the error messages. An exception that is not a std::runtime_error passes through and fails the
// test.
std::string loadError(const std::string& dir) {
  try {
    zu::loadManifest(dir);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

// Names the canvas as 30x20, so it fits only cases that leave W and H at the fixture's values.
const std::string kStampMessageTail =
    " — the canvas is 30x20, so M cannot be placed: absence is not evidence that M was authored at that size. "
    "Re-stamp the bundle (models/velmora-2/inference/backfill_msrc), or set VELMORA2_MSRC_MISSING_OK=1 to restore "
    "the legacy assumption.";

// listing has to end before the closing parenthesis, because the fixed text that follows begins
// with it.
std::string ambiguous(const std::string& key, const std::string& listing) {
  return "manifest: key \"" + key + "\" is AMBIGUOUS — " + listing +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
         "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, "
         "ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the "
         "legacy manifest layout.";
}

}  // namespace

TEST(LoadManifest, ReadsEveryFieldOfAValidManifest) {
  TempDir t;
  writeManifest(t, zu::testing::manifestText(BundleOptions().manifestKeys()));
  const zu::Manifest m = zu::loadManifest(t.path());
  EXPECT_EQ(m.dir, t.path());
  EXPECT_EQ(m.agent, "fixture");
  EXPECT_EQ(m.NT, 3);
  EXPECT_EQ(m.H, 20);
  EXPECT_EQ(m.W, 30);
  EXPECT_EQ(m.crop, 4);
  EXPECT_FLOAT_EQ(m.unsharp.amount, 1.5f);
  EXPECT_FLOAT_EQ(m.unsharp.sigma, 2.5f);
  EXPECT_EQ(m.unsharp.ksize, 7);
  EXPECT_EQ(m.frames, 5);
  EXPECT_EQ(m.M_src_w, 30);
  EXPECT_EQ(m.M_src_h, 20);
  // No lip template was written here: its absence leaves the field empty and is no error.
  EXPECT_TRUE(m.lipTemplate.empty());
}

// These defaults do not stand in for missing keys: the next test shows that a manifest without
// crop, amount, sigma or ksize is refused.
TEST(LoadManifest, DefaultRecord) {
  const zu::Manifest m;
  EXPECT_TRUE(m.dir.empty());
  EXPECT_EQ(m.NT, 0);
  EXPECT_EQ(m.crop, 512);
  EXPECT_FLOAT_EQ(m.unsharp.amount, 1.3f);
  EXPECT_FLOAT_EQ(m.unsharp.sigma, 2.0f);
  EXPECT_EQ(m.unsharp.ksize, 13);
  EXPECT_EQ(m.M_src_w, 0);
  EXPECT_TRUE(m.lipTemplate.empty());
}

TEST(LoadManifest, EveryMalformedManifestIsRefusedWithItsMessage) {
  // A value of 1 inherited from the environment would let the rows with a missing stamp load
  // instead of being refused.
  EnvGuard noOverride("VELMORA2_MSRC_MISSING_OK", std::nullopt);
  // The fixture's keys with the canvas replaced.
  auto canvas = [](const std::string& w, const std::string& h) {
    // keysWith replaces a single key, so H is changed afterwards in the returned copy.
    ManifestKeys k = keysWith("W", w);
    for (auto& kv : k)
      if (kv.first == "H") kv.second = h;
    return k;
  };
  // The numeric rows stop at different checks. 1e20 does not fit an int32 and fails as a number,
  // whereas 2147483647 fits and is caught by the canvas bound, which lets 16384 through and
  // refuses 16385. An NT of 0.99 is truncated to 0 and fails the dimension check. 1e300 is a valid
  // double but too large for the float that holds sigma.
  struct Case {
    const char* what;
    ManifestKeys keys;
    // Left empty for the ambiguity rows: their text quotes byte offsets that depend on where the
    // keys land, so the loop builds it.
    std::string message;  // "$DIR" stands for the bundle directory
  } cases[] = {
      {"wrong format", keysWith("format", "\"zu-bundle-v1\""), "not an zu-bundle-v0: $DIR"},
      {"format missing", keysWith("format", std::nullopt), "manifest: missing key format"},
      {"format not a string", keysWith("format", "0"), "manifest: bad string format"},
      {"agent missing", keysWith("agent", std::nullopt), "manifest: missing key agent"},
      {"agent not a string", keysWith("agent", "null"), "manifest: bad string agent"},
      {"NT missing", keysWith("NT", std::nullopt), "manifest: missing key NT/frame_count"},
      {"H missing", keysWith("H", std::nullopt), "manifest: missing key H"},
      {"W missing", keysWith("W", std::nullopt), "manifest: missing key W"},
      {"crop missing", keysWith("crop", std::nullopt), "manifest: missing key crop/crop_size"},
      {"amount missing", keysWith("amount", std::nullopt), "manifest: missing key amount"},
      {"sigma missing", keysWith("sigma", std::nullopt), "manifest: missing key sigma"},
      {"ksize missing", keysWith("ksize", std::nullopt), "manifest: missing key ksize"},
      {"frames missing", keysWith("frames", std::nullopt), "manifest: missing key frames"},
      {"NT zero", keysWith("NT", "0"), "manifest: bad dims"},
      {"NT below one after truncation", keysWith("NT", "0.99"), "manifest: bad dims"},
      {"H negative", keysWith("H", "-4"), "manifest: bad dims"},
      {"W zero", keysWith("W", "0"), "manifest: bad dims"},
      {"crop zero", keysWith("crop", "0"), "manifest: bad dims"},
      {"W and H of 2^31-1", canvas("2147483647", "2147483647"),
       "manifest: canvas W 2147483647 x H 2147483647 is beyond the bound of 16384 pixels per side"},
      {"W and H at the bound pass the canvas check", canvas("16384", "16384"), "(loaded)"},
      {"H one beyond the bound", keysWith("H", "16385"),
       "manifest: canvas W 30 x H 16385 is beyond the bound of 16384 pixels per side"},
      {"stamp missing", keysWith("M_src_w", std::nullopt, {}),
       "$DIR/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height)" +
           kStampMessageTail},
      {"stamp height missing", keysWith("M_src_h", std::nullopt),
       "$DIR/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height)" +
           kStampMessageTail},
      {"stamp zero", keysWith("M_src_w", "0"), "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"stamp negative (other spelling)", keysWith("M_src_h", std::nullopt, {{"paste_source_height", "-2"}}),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"two top-level W", keysWith("agent", "\"a\"", {{"W", "31"}}), ""},  // message built below
      {"two nested crops, none at top", keysWith("crop", std::nullopt, {{"a", "{\"crop\": 8}"}, {"b", "{\"crop\": 9}"}}),
       ""},
      {"number that is a string", keysWith("NT", "\"12\""), "manifest: bad number NT"},
      {"number that is not finite", keysWith("amount", "nan"), "manifest: bad number amount"},
      {"number beyond int32", keysWith("W", "1e20"), "manifest: bad number W"},
      {"number beyond float", keysWith("sigma", "1e300"), "manifest: bad number sigma"},
      {"negative drive frame count", keysWith("frames", "-1"),
       "manifest: bad frames (the drive frame count must be >= 0)"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string text = zu::testing::manifestText(c.keys);
    writeManifest(t, text);
    std::string expected = c.message;
    if (expected.empty()) {
      // Ambiguity cases: the offsets are those of the competing values in this very text.
      const std::string key = std::string(c.what).find("crop") != std::string::npos ? "crop" : "W";
      // Includes the colon and the blank, so the end of a match is where the value begins, which
      // is the offset the message quotes. For W the needle is 5 bytes long: a key at byte 40 gives
      // "byte 45".
      const std::string needle = "\"" + key + "\": ";
      std::string listing;
      int count = 0;
      // Looks through the whole text, nested blocks included, so it finds both crops inside a and
      // b.
      for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        // count++ yields 0 for the first match, which gets no comma, and counts the match in the
        // same step.
        listing += (count++ ? ", byte " : "byte ") + std::to_string(p + needle.size());
      }
      expected = ambiguous(key, std::to_string(count) + " scalar occurrences (" + listing);
    }
    // Each round replaces one $DIR and searches again from the start, which ends because the
    // directory path put in its place does not contain $DIR itself.
    for (size_t p = expected.find("$DIR"); p != std::string::npos; p = expected.find("$DIR"))
      expected.replace(p, 4, t.path());
    EXPECT_EQ(loadError(t.path()), expected) << c.what;
  }
}

TEST(LoadManifest, MissingManifestFile) {
  TempDir t;
  EXPECT_EQ(loadError(t.path()), "cannot open " + t.path() + "/manifest.json");
}

// Covers the accepted variants: which spelling wins when two are present, how a nested key gives
// way to a top-level one, and how number text is read. "+2.5e1xyz" gives 25, since reading stops
// at the first character that cannot belong to the number.
TEST(LoadManifest, SpellingsAndNesting) {
  struct Case {
    const char* what;
    ManifestKeys keys;
    // A function rather than an expected value, because the rows look at different fields of the
    // record.
    std::function<void(const zu::Manifest&)> check;
  } cases[] = {
      {"NT wins over frame_count", keysWith("NT", "4", {{"frame_count", "9"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.NT, 4); }},
      {"frame_count alone", keysWith("NT", std::nullopt, {{"frame_count", "9"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.NT, 9); }},
      {"NT of -1e300 counts as absent", keysWith("NT", "-1e300", {{"frame_count", "6"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.NT, 6); }},
      {"crop_size alone", keysWith("crop", std::nullopt, {{"crop_size", "256"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.crop, 256); }},
      {"NT truncated toward zero", keysWith("NT", "12.9"), [](const zu::Manifest& m) { EXPECT_EQ(m.NT, 12); }},
      {"sign, exponent and trailing text", keysWith("H", "+2.5e1xyz"),
       [](const zu::Manifest& m) { EXPECT_EQ(m.H, 25); }},
      {"top-level W wins over a nested scalar W", keysWith("W", "30", {{"blk", "{\"W\": 1920}"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.W, 30); }},
      {"a nested crop is used when none is at top level",
       keysWith("crop", std::nullopt, {{"render", "{\"crop\": 64}"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.crop, 64); }},
      {"a nested object named W never conflicts", keysWith("W", "30", {{"W2", "{\"W\": {\"x\": 1}}"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.W, 30); }},
      {"a top-level object named W plus a scalar W", keysWith("W", "30", {{"W", "{\"x\": 1}"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.W, 30); }},
      {"legacy stamp spelling",
       keysWith("M_src_w", std::nullopt, {{"paste_source_width", "60"}, {"paste_source_height", "41"}}),
       [](const zu::Manifest& m) {
         // M_src_w was removed, so the legacy width 60 is used. M_src_h is still in the manifest
         // and beats the legacy height 41, so the height stays 20: each side of the stamp is
         // chosen on its own.
         EXPECT_EQ(m.M_src_w, 60);
         EXPECT_EQ(m.M_src_h, 20);
       }},
      {"M_src_w wins over paste_source_width", keysWith("M_src_w", "15", {{"paste_source_width", "60"}}),
       [](const zu::Manifest& m) { EXPECT_EQ(m.M_src_w, 15); }},
      {"a zero drive frame count is allowed", keysWith("frames", "0"),
       [](const zu::Manifest& m) { EXPECT_EQ(m.frames, 0); }},
  };
  for (const Case& c : cases) {
    TempDir t;
    writeManifest(t, zu::testing::manifestText(c.keys));
    // Adds the row's description to failures raised inside c.check, which does not know which row
    // it belongs to.
    SCOPED_TRACE(c.what);
    // An unexpected refusal is recorded as a failure of this row, and the remaining rows still
    // run.
    try {
      c.check(zu::loadManifest(t.path()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

// Only the exact text "1" switches the override on: "01" and "1 " have the same numeric value but
// are refused like an unset variable.
TEST(LoadManifest, MissingStampOverrideAcceptsExactlyOne) {
  struct Case {
    std::optional<std::string> env;
    bool accepted;
  } cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {"01", false}, {"", false}, {"1 ", false}};
  for (const Case& c : cases) {
    TempDir t;
    // Removing the height alone is enough, because the stamp counts as missing unless both sides
    // are there.
    writeManifest(t, zu::testing::manifestText(keysWith("M_src_h", std::nullopt)));
    EnvGuard env("VELMORA2_MSRC_MISSING_OK", c.env);
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ::testing::internal::CaptureStderr();
    // Loads inside the capture because an accepted manifest writes its warning to standard error
    // during the load.
    std::string err = loadError(t.path());
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(err, "(loaded)");
      // A second load is needed because loadError hands back only text. Its own warning comes
      // after the capture has ended, so log still holds the message of the first load alone.
      const zu::Manifest m = zu::loadManifest(t.path());
      EXPECT_EQ(m.M_src_w, 30);
      // The manifest has no height in its stamp, so this 20 is taken from the canvas height H.
      EXPECT_EQ(m.M_src_h, 20);
      EXPECT_EQ(log, "[zu] WARNING VELMORA2_MSRC_MISSING_OK=1: " + t.path() +
                         "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 30x20 "
                         "canvas. If it was not, the face pastes off-target (bm#144) and nothing will say so.\n");
    } else {
      // rfind with position 0 can match only at the very start, so this tests a prefix. The table
      // of refusals above compares the full message.
      EXPECT_EQ(err.rfind(t.path() + "/manifest.json declares no paste-space stamp", 0), 0u) << err;
      // A refusal goes out through the exception alone, with nothing on standard error.
      EXPECT_EQ(log, "");
    }
  }
}

TEST(LoadManifest, LipTemplateIsReadWholeWhenPresent) {
  TempDir t;
  writeManifest(t, zu::testing::manifestText(BundleOptions().manifestKeys()));
  // The newline, the control byte and the text after the closing brace show that the file is
  // returned as raw bytes, neither parsed nor trimmed. The escape ends at "t", which is not a hex
  // digit.
  const std::string lip = "{\"points\": [1, 2, 3]}\n\x01tail";
  zu::testing::writeFile(t / "lip_template.v1.json", lip);
  EXPECT_EQ(zu::loadManifest(t.path()).lipTemplate, lip);
}

TEST(LoadManifest, NumbersIgnoreTheHostLocale) {
  // A host that switched to a decimal-comma locale must still read "1.5" as one and a half.
  TempDir t;
  // The locale is built in the temporary directory, so the test does not depend on which locales
  // the host has installed.
  const std::string locales = t / "locales";
  const std::string build = "localedef -i de_DE -f ISO-8859-1 " + locales + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
  zu::testing::makeDirs(locales);
  // A host without localedef or its source files skips the test instead of failing it.
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.ISO-8859-1 here";
  // glibc searches LOCPATH when a locale is loaded, so it has to be set before the setlocale call
  // that switches to the new one.
  EnvGuard locpath("LOCPATH", locales);
  // Copied into a string, because a later setlocale call may overwrite the buffer that the
  // returned pointer refers to.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.ISO-8859-1"), nullptr);
  // Here strtod stops at the point and returns 1. Without this check, a locale that still read a
  // decimal point would let the test pass while proving nothing.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale really reads a decimal comma
  writeManifest(t, zu::testing::manifestText(BundleOptions().manifestKeys()));
  std::string err = "(loaded)";
  zu::Manifest m;
  // The error is kept as text so that control reaches the line that restores the locale; the
  // checks come after it.
  try {
    m = zu::loadManifest(t.path());
  } catch (const std::exception& e) {
    err = e.what();
  }
  // LC_NUMERIC belongs to the whole process, so leaving it changed would affect the tests that run
  // later.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(err, "(loaded)");
  EXPECT_FLOAT_EQ(m.unsharp.amount, 1.5f);
  EXPECT_FLOAT_EQ(m.unsharp.sigma, 2.5f);
}
