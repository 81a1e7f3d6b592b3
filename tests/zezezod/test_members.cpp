// Teeth members: JSON reader, geometry stamp, carriage, loading and the C functions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "teeth_bundle.h"
#include "teeth_test_util.h"
#include "zezezod/zu_bundle_zezezod.h"
#include "zezezod/zu_tessera_json.h"
#include "zu/zu.h"

using namespace teeth_test;
using zu::tessera::GeometryStamp;
using zu::tessera::json::JParser;
using zu::tessera::json::JVal;

namespace {
// Checks the way from a bundle directory to loaded teeth members. The JSON reader and the geometry
// stamp are tested alone first, then carriage, which resolves the four member slots to file names
// and says what is missing, then loading, which joins sidecar, manifest and head into one set of
// inputs. The last tests repeat these steps through the C functions with their handles and error
// buffer. Most bundle tests write a consistent bundle, spoil one part and compare the whole
// message; this string is the ending that the missing-member messages share.
const std::string kOnePredicate =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
    "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
    "without them (velmora-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";

// The values follow the order of the stamp's fields: canvas 64x64, window at (16, 24) of 32x16,
// pad 4, band rows 2 to 14, band columns 4 to 28, shift margin 2. The stored band is wider than
// the band itself by the margin on both sides: 12 + 2 * 2 = 16 rows and 24 + 2 * 2 = 28 columns.
GeometryStamp goodStamp() {
  const int32_t v[12] = {64, 64, 16, 24, 32, 16, 4, 2, 14, 4, 28, 2};
  return GeometryStamp::fromArray(v);
}
}  // namespace

TEST(TesseraJson, ReadsNestedValuesInOrderAndKeepsDuplicates) {
  const JVal v = zu::tessera::json::parse(" {\"a\": [1, -2.5e1, true, false, null], \"b\": {\"k\": \"x\"}, \"a\": 3}");
  ASSERT_TRUE(v.isObject());
  // Both "a" entries stay in the object, so the second is reachable only by position, while req
  // finds the first.
  ASSERT_EQ(v.obj.size(), 3u);
  const JVal& a = v.req("a");  // first match
  ASSERT_TRUE(a.isArray());
  ASSERT_EQ(a.arr.size(), 5u);
  EXPECT_EQ(a.arr[1].num, -25.0);
  EXPECT_TRUE(a.arr[2].b);
  EXPECT_TRUE(a.arr[3].isBool());
  EXPECT_FALSE(a.arr[3].b);
  EXPECT_TRUE(a.arr[4].isNull());
  EXPECT_EQ(v.req("b").req("k").str, "x");
  EXPECT_EQ(v.obj[2].second.num, 3.0);
}

TEST(TesseraJson, StringEscapes) {
  const JVal v = zu::tessera::json::parse("\"a\\u00e9b\\n\\t\\\"\\/\\q\"");
  EXPECT_EQ(v.str, "a?b\n\t\"/q");
}

TEST(TesseraJson, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Which message appears depends on what the reader expected when the text ended. After "[1," it
  // needs a value and reports truncation; after "[1, 2" it needs a comma or bracket and reports a
  // malformed array.
  const Case cases[] = {
      {"", "teeth: JSON truncated"},
      {"   ", "teeth: JSON truncated"},
      {"{\"a\" 1}", "teeth: malformed JSON object"},
      {"{1: 2}", "teeth: malformed JSON object"},
      {"{\"a\": 1", "teeth: malformed JSON object"},
      {"[1, 2", "teeth: malformed JSON array"},
      {"[1 2]", "teeth: malformed JSON array"},
      {"[1,", "teeth: JSON truncated"},
      {"@", "teeth: bad JSON number"},
      {"{\"a\": -}", "teeth: bad JSON number"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { zu::tessera::json::parse(c.text); }), c.message) << c.text;
  EXPECT_EQ(errorOf([] { zu::tessera::json::parse("{}").req("zz"); }), "teeth: member JSON lacks key 'zz'");
}

// Parsing stops after one complete value, so callers get no error for trailing text.
TEST(TesseraJson, TextAfterTheFirstValueIsIgnored) {
  EXPECT_EQ(zu::tessera::json::parse("12 garbage").num, 12.0);
}

TEST(TesseraJson, HostileTextEndsInItsMessages) {
  const std::string good = std::string("{\"m\": [1, 2.5, \"s\\u1234\", {\"g\": ") + kStampJson + "}, true, null]}";
  std::mt19937 rng(3);
  auto check = [](const std::string& t) {
    try {
      zu::tessera::json::parse(t);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(startsWith(e.what(), "teeth: ")) << e.what();
    }
  };
  // The upper bound is inclusive, so the undamaged text is parsed as well as the empty one.
  for (size_t cut = 0; cut <= good.size(); ++cut) check(good.substr(0, cut));
  for (int round = 0; round < 4000; ++round) {
    check(damaged(good, false, rng, 3));
  }
  // A reader that recursed once per bracket without a limit could run out of stack here, which no
  // catch would turn into a message.
  check(std::string(100000, '['));  // nesting deeper than any teeth file
}

TEST(GeometryStampValidate, GoodStampPasses) { EXPECT_NO_THROW(goodStamp().validate()); }

TEST(GeometryStampValidate, ProblemsAreCollectedInOrder) {
  struct Case {
    const char* what;
    std::function<void(GeometryStamp&)> edit;
    std::string problems;
  };
  // The expected text shows how far one bad field spreads. Width 0 also puts band column 28
  // outside the window and the stored patch. Window x0 = 40 gives 40 + 32 = 72, past the canvas
  // width of 64. With margin 9 the band would start at row 2 - 9 = -7 and column 4 - 9 = -5,
  // beyond the 4 pixels of pad. An empty column range counts as escaping the window.
  const std::vector<Case> cases = {
      {"zero window", [](GeometryStamp& s) { s.window_w = 0; },
       " window dims must be positive; band cols escape window; stored band cols escape patch;"},
      {"x escapes", [](GeometryStamp& s) { s.window_x0 = 40; }, " window x-range escapes canvas;"},
      {"y escapes", [](GeometryStamp& s) { s.window_y0 = -1; }, " window y-range escapes canvas;"},
      {"band rows", [](GeometryStamp& s) { s.band_r1 = 17; }, " band rows escape window;"},
      {"band cols", [](GeometryStamp& s) { s.band_c1 = s.band_c0; }, " band cols escape window;"},
      {"negative margin and zero pad", [](GeometryStamp& s) {
         s.shift_margin = -1;
         s.pad = 0;
       }, " pad/shift_margin must be positive;"},
      {"margin beyond pad", [](GeometryStamp& s) { s.shift_margin = 9; },
       " stored band rows escape patch; stored band cols escape patch;"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh stamp so that edits do not add up. The problems carry their own leading
    // space and are joined straight onto the colon.
    GeometryStamp s = goodStamp();
    c.edit(s);
    EXPECT_EQ(errorOf([&] { s.validate(); }), "teeth: GeometryStamp incoherent:" + c.problems) << c.what;
  }
}

TEST(GeometryStampBankBytes, FullWidthProductOrRefusal) {
  // Donors times stored rows times stored columns times three channels: 3 * 16 * 28 * 3 = 4032
  // bytes. Zero donors is a valid size of 0, while a negative count is refused.
  EXPECT_EQ(goodStamp().bankBytes(3), uint64_t(3) * 16 * 28 * 3);
  EXPECT_EQ(goodStamp().bankBytes(0), 0u);
  // 256 donors of 2^28-sided patches: 3 * 2^64 bytes once wrapped to exactly 0.
  const int32_t s = 1 << 28;
  const int32_t huge[12] = {s, s, 0, 0, s, s, 1, 0, s, 0, s, 0};
  const GeometryStamp h = GeometryStamp::fromArray(huge);
  // The stamp is coherent in itself, so validate accepts it and the size limit is left to
  // bankBytes.
  EXPECT_NO_THROW(h.validate());
  struct Case { GeometryStamp stamp; int64_t n; const char* message; };
  const Case cases[] = {
      {h, 256, "teeth: a bank of 256 donors with stored patches of 268435456x268435456 needs more than the 16 GiB a "
               "bank may hold — refusing the bank"},
      {goodStamp(), -1, "teeth: a bank of -1 donors with stored patches of 16x28 has no size — refusing the bank"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { c.stamp.bankBytes(c.n); }), c.message);
}

TEST(GeometryStampValidate, ArrayRoundTripAndDescription) {
  int32_t v[12];
  goodStamp().toArray(v);
  // Equality after the round trip shows that toArray and fromArray use the same field order, which
  // the C accessor for the stamp also exposes by index.
  EXPECT_EQ(GeometryStamp::fromArray(v), goodStamp());
  EXPECT_EQ(goodStamp().bandH(), 16);
  EXPECT_EQ(goodStamp().bandW(), 28);
  EXPECT_EQ(goodStamp().describe(),
            "{canvas_w=64, canvas_h=64, window_x0=16, window_y0=24, window_w=32, window_h=16, pad=4, band_r0=2, "
            "band_r1=14, band_c0=4, band_c1=28, shift_margin=2}");
}

TEST(ZezezodCarriage, TwoMembersOfFourAreRefusedWithTheOnePredicate) {
  const std::string dir = scratchDir("carriage_two");
  writeTeethBundle(dir, SidecarFields{}, "{}", /*withHead=*/false);
  const zu::ZezezodCarriage c = zu::zezezodCarriage(dir);
  EXPECT_FALSE(c.complete);
  EXPECT_FALSE(c.declared);
  EXPECT_EQ(c.missing, (std::vector<std::string>{"head_weights", "head_config"}));
  // A slot resolves to its path by key; a name that is no slot throws instead of giving an empty
  // path.
  EXPECT_EQ(c.path("bank_track"), dir + "/zezezod_bank.v1.mp4");
  EXPECT_EQ(errorOf([&] { c.path("bank"); }), "teeth: no such member slot 'bank'");
  // Written as a try block because errorOf returns only the text, and the exception also carries
  // the list of missing slots.
  try {
    zu::requireZezezodMembers(c);
    ADD_FAILURE() << "no throw";
  } catch (const zu::MissingZezezodMember& e) {
    EXPECT_EQ(std::string(e.what()),
              "missing teeth member(s): head_weights (zezezod_head.v1.pt), head_config (zezezod_head.v1.json) — "
              "carries 2 of 4" + kOnePredicate);
    EXPECT_EQ(e.missing().size(), 2u);
  }
}

TEST(ZezezodCarriage, ManifestRenamesAMemberAndAnEmptyNameKeepsTheDefault) {
  const std::string dir = scratchDir("carriage_rename");
  writeTeethBundle(dir, SidecarFields{},
                   "{\"zezezod\": {\"members\": {\"bank_track\": \"bank_b.mp4\", \"head_config\": \"\"}}}");
  zu::ZezezodCarriage c = zu::zezezodCarriage(dir);
  EXPECT_TRUE(c.declared);
  // Slot 0 takes the manifest's name. Slot 3 keeps its default, since an empty name would
  // otherwise resolve to the directory itself.
  EXPECT_EQ(c.names[0], "bank_b.mp4");
  EXPECT_EQ(c.names[3], "zezezod_head.v1.json");
  // The bundle still holds a bank under the default name, but it does not stand in for the renamed
  // one.
  EXPECT_EQ(c.missing, std::vector<std::string>{"bank_track"});
  EXPECT_EQ(errorOf([&] { zu::requireZezezodMembers(c); }),
            "missing teeth member(s): bank_track (bank_b.mp4) — carries 3 of 4 and declares a manifest.zezezod "
            "block the members do not keep" + kOnePredicate);
  writeFile(dir + "/bank_b.mp4", std::string("x"));
  // A carriage describes the directory at the time it was made, so it has to be built again after
  // the file appears. One byte is enough for it: carriage looks at presence, not content.
  c = zu::zezezodCarriage(dir);
  EXPECT_TRUE(c.complete);
}

TEST(ZezezodCarriage, UnreadableManifestDeclaresNothing) {
  const std::string dir = scratchDir("carriage_badjson");
  writeTeethBundle(dir, SidecarFields{}, "{\"zezezod\": {\"members\": {\"bank_track\": \"other.mp4\"");
  const zu::ZezezodCarriage c = zu::zezezodCarriage(dir);
  // The text breaks off after "other.mp4", and that name must not be used. A manifest that cannot
  // be read leaves the default names in force and does not throw at this stage.
  EXPECT_FALSE(c.declared);
  EXPECT_EQ(c.names[0], "zezezod_bank.v1.mp4");
  EXPECT_TRUE(c.complete);
}

TEST(ZezezodMembers, LoadsAConsistentBundle) {
  const std::string dir = scratchDir("members_good");
  // The container and pixel format given here win over the sidecar, which alone would yield mp4
  // and yuv444p. Codec and packing are absent from the manifest and come from the sidecar.
  const std::string manifest = std::string("{\"zezezod\": {\"geometry\": ") + kStampJson +
                               ", \"bank_container\": \"mov\", \"bank_pix_fmt\": \"rgb24\"}}";
  writeTeethBundle(dir, SidecarFields{}, manifest);
  const zu::ZezezodAttachInputs in = zu::loadZezezodMembers(dir);
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{2, 0, 1}));
  // The (x, y) pairs are flattened, so donor d has its values at 2 * d and 2 * d + 1.
  EXPECT_EQ(in.cent, (std::vector<double>{30.5, 31.0, 32.0, 33.5, 29.0, 30.0}));
  EXPECT_EQ(in.c_canon[0], 31.0);
  EXPECT_EQ(in.c_canon[1], 32.0);
  EXPECT_EQ(in.aperture, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(in.stamp, goodStamp());
  EXPECT_EQ(in.band_w, 28);
  EXPECT_EQ(in.band_h, 16);
  EXPECT_EQ(in.bank_container, "mov");
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "rgb24");
  EXPECT_EQ(in.manifest_json, manifest);
  // The head is handed on as raw bytes. This text is no real checkpoint, so a malformed head is
  // not noticed until loadHeadPt reads it.
  EXPECT_EQ(std::string(in.head_pt.begin(), in.head_pt.end()), "PK-head-bytes");
  EXPECT_EQ(in.bank_track_path, dir + "/zezezod_bank.v1.mp4");
}

TEST(ZezezodMembers, Refusals) {
  struct Case {
    const char* what;
    std::string key, value;
    std::string message;  // "P" is replaced by the sidecar path
  };
  std::string donors1024 = "[", cent1024 = "[", ap1024 = "[";
  for (int i = 0; i < 1025; ++i) {
    donors1024 += (i ? "," : "") + std::to_string(i);
    cent1024 += std::string(i ? "," : "") + "[1,2]";
    ap1024 += std::string(i ? "," : "") + "0.5";
  }
  // A case replaces one sidecar field and leaves the others as they were, which also fixes the
  // order of the checks. With n_donors at 1025 the arrays still hold three entries, yet the cap is
  // reported and not the count mismatch. A geometry that is not an object counts as absent, and
  // one with missing keys is refused at the first of them, canvas_h. The last stamp is coherent
  // and fails only on the size of the bank.
  const std::vector<Case> cases = {
      {"format", "format", "\"zezezod_bank.v2\"",
       "P declares format 'zezezod_bank.v2', not 'zezezod_bank.v1' — this reader does not know that generation and "
       "will not guess at its keys."},
      {"no geometry", "geometry", "7", "P carries no `geometry` stamp"},
      {"geometry key", "geometry", "{\"canvas_w\": 64}", "teeth: P.geometry lacks numeric 'canvas_h'"},
      {"n zero", "n_donors", "0", "P says n_donors=0"},
      {"n over cap", "n_donors", "1025",
       "P carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than "
       "capping: the selector is the bank's BUILD-time cap selector, and a second one here would change which "
       "donors reach the mouth while every count-based check stayed green. Rebuild the bank."},
      {"not arrays", "aperture", "{}", "P lacks one of track_order/cent/aperture/c_canon as an array"},
      {"counts", "cent", "[[1,2]]",
       "P says n_donors=3 but carries track_order=3, cent=1, aperture=3 — a count mismatch silently mis-orders the "
       "donors."},
      {"canon", "c_canon", "[1]", "P c_canon is not a pair"},
      {"order range", "track_order", "[0, 3, 1]", "P track_order[1]=3 is outside [0,3)"},
      {"permutation", "track_order", "[1, 1, 0]",
       "P track_order is not a permutation (reference 1 appears twice) — the inverse permutation would leave a "
       "reference slot never written and the pass would blend uninitialised memory into a real mouth."},
      {"cent pair", "cent", "[[1,2],[3],[4,5]]", "P cent[1] is not an (x,y) pair"},
      {"bank size", "geometry",
       "{\"canvas_w\": 268435456, \"canvas_h\": 268435456, \"window_x0\": 0, \"window_y0\": 0, "
       "\"window_w\": 268435456, \"window_h\": 268435456, \"pad\": 1, \"band_r0\": 0, \"band_r1\": 268435456, "
       "\"band_c0\": 0, \"band_c1\": 268435456, \"shift_margin\": 0}",
       "teeth: a bank of 3 donors with stored patches of 268435456x268435456 needs more than the 16 GiB a bank may "
       "hold — refusing the bank"},
  };
  for (const Case& c : cases) {
    const std::string dir = scratchDir("members_refusal");
    SidecarFields s;
    s.f[c.key] = c.value;
    writeTeethBundle(dir, s, "{}");
    std::string expected = c.message;
    const std::string P = dir + "/zezezod_bank.v1.json";
    // A "P" is a placeholder only at the start or after a space, so "P says n_donors=0" becomes
    // the sidecar path followed by " says n_donors=0". The loop ends at the first "P" in any other
    // position, such as one inside the inserted path.
    for (size_t at; (at = expected.find("P")) != std::string::npos && (at == 0 || expected[at - 1] == ' ');)
      expected.replace(at, 1, P);
    EXPECT_EQ(errorOf([&] { zu::loadZezezodMembers(dir); }), expected) << c.what;
  }
}

TEST(ZezezodMembers, DonorCapIsInclusive) {
  std::string order = "[", cent = "[", ap = "[";
  for (int i = 0; i < 1024; ++i) {
    // Counts down from 1023 to 0, which is a full permutation and differs from the identity. The
    // three arrays need 1024 entries each, or the count check would refuse the bundle before the
    // cap is put to the test.
    order += (i ? "," : "") + std::to_string(1023 - i);
    cent += std::string(i ? "," : "") + "[1,2]";
    ap += std::string(i ? "," : "") + "0.5";
  }
  SidecarFields s;
  s.f["n_donors"] = "1024";
  s.f["track_order"] = order + "]";
  s.f["cent"] = cent + "]";
  s.f["aperture"] = ap + "]";
  const std::string dir = scratchDir("members_1024");
  writeTeethBundle(dir, s, "{}");
  const zu::ZezezodAttachInputs in = zu::loadZezezodMembers(dir);
  EXPECT_EQ(in.n_donors, 1024);
  EXPECT_EQ(in.track_order[0], 1023);
}

TEST(ZezezodMembers, ManifestAndSidecarStampsMustAgree) {
  const std::string dir = scratchDir("members_disagree");
  std::string manifestStamp = kStampJson;
  // The text "pad": 4 with its quotes is 8 characters long. If the stamp's JSON were formatted
  // differently, find would return npos and replace would throw, so the test could not pass with
  // equal stamps by accident.
  manifestStamp.replace(manifestStamp.find("\"pad\": 4"), 8, "\"pad\": 5");
  writeTeethBundle(dir, SidecarFields{}, "{\"zezezod\": {\"geometry\": " + manifestStamp + "}}");
  const std::string P = dir + "/zezezod_bank.v1.json";
  // Pad 5 still gives a coherent stamp, so only the comparison with the sidecar can refuse it. The
  // message names the manifest's stamp first.
  GeometryStamp m = goodStamp();
  m.pad = 5;
  EXPECT_EQ(errorOf([&] { zu::loadZezezodMembers(dir); }),
            "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + m.describe() + " vs " +
                P + " " + goodStamp().describe() +
                "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
}

TEST(ZezezodMembers, PixelFormatMustBeStated) {
  const std::string dir = scratchDir("members_pixfmt");
  SidecarFields s;
  // Replaces the codec block with one that lacks pix_fmt, and the empty manifest does not supply
  // it either. One of the two sources is enough, as the tests that load a good bundle show.
  s.f["codec"] = "{\"codec\": \"h264\"}";
  writeTeethBundle(dir, s, "{}");
  EXPECT_EQ(errorOf([&] { zu::loadZezezodMembers(dir); }),
            dir + ": neither manifest.zezezod.bank_pix_fmt nor " + dir +
                "/zezezod_bank.v1.json.codec.pix_fmt states the reference track's pixel format. A decoder handed no "
                "format negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the "
                "borrow degrading. Refusing rather than letting it guess.");
}

TEST(ZezezodMembers, BrokenSidecarJsonNamesTheFile) {
  const std::string dir = scratchDir("members_badjson");
  writeTeethBundle(dir, SidecarFields{}, "{}");
  // Has to follow writeTeethBundle, which would otherwise overwrite the broken text. The parser's
  // own message is kept behind the path of the file.
  writeFile(dir + "/zezezod_bank.v1.json", std::string("{\"format\": "));
  EXPECT_EQ(errorOf([&] { zu::loadZezezodMembers(dir); }),
            "teeth: " + dir + "/zezezod_bank.v1.json is not readable JSON: teeth: JSON truncated");
}

// A member slot holding a directory is refused by name, never read as a file of absurd size.
TEST(ZezezodMembers, DirectoryInAMemberSlotCannotBeOpened) {
  // A directory counts as present for carriage, so the refusal has to come from opening it. The
  // bank video is not in this list; the loaded inputs carry it as a path.
  for (const std::string member : {"zezezod_head.v1.json", "zezezod_head.v1.pt", "zezezod_bank.v1.json"}) {
    const std::string dir = scratchDir("members_dir_slot");
    writeTeethBundle(dir, SidecarFields{}, "{}");
    // The member file must go first, because a directory cannot be created where a file of that
    // name exists.
    zu::testcommon::removeTree(dir + "/" + member);
    zu::testcommon::makeDirs(dir + "/" + member);
    EXPECT_EQ(errorOf([&] { zu::loadZezezodMembers(dir); }), "teeth: cannot open " + dir + "/" + member) << member;
  }
}

TEST(ZezezodMembers, DamagedSidecarsAndManifestsEndInMessages) {
  const std::string dir = scratchDir("members_fuzz");
  const std::string manifest = std::string("{\"zezezod\": {\"geometry\": ") + kStampJson + "}}";
  writeTeethBundle(dir, SidecarFields{}, manifest);
  const std::string sidecar = SidecarFields{}.text();
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string s = sidecar, m = manifest;
    // Odd rounds damage the sidecar and even rounds the manifest. Both texts are copied afresh and
    // both files rewritten in the loop, so damage from one round does not reach the next.
    std::string& t = (round % 2) ? s : m;
    t = damaged(t, round % 3 == 0, rng);
    writeFile(dir + "/zezezod_bank.v1.json", s);
    writeFile(dir + "/manifest.json", m);
    try {
      zu::loadZezezodMembers(dir);
    } catch (const std::runtime_error& e) {
      // Every refusal names the teeth reader or the bundle file it is about.
      const std::string what = e.what();
      EXPECT_TRUE(startsWith(what, "teeth") || startsWith(what, dir)) << what;
    }
  }
}

TEST(ZezezodMembers, ReorderPutsEachTrackFrameInItsDonorSlot) {
  zu::ZezezodAttachInputs in;
  in.n_donors = 3;
  // With a band of one pixel a frame is 3 bytes. Frame 0, the bytes 10 to 12, goes to slot 2 and
  // so lands at offset 6; frame 1 goes to slot 0 and frame 2 to slot 1.
  in.track_order = {2, 0, 1};
  in.band_w = 1;
  in.band_h = 1;
  const uint8_t track[9] = {10, 11, 12, 20, 21, 22, 30, 31, 32};
  uint8_t out[9] = {};
  zu::reorderTrackToDonor(in, track, out);
  const uint8_t want[9] = {20, 21, 22, 30, 31, 32, 10, 11, 12};
  EXPECT_EQ(0, std::memcmp(out, want, 9));
  EXPECT_EQ(errorOf([&] { zu::reorderTrackToDonor(in, nullptr, out); }), "teeth: null band buffer");
  in.track_order = {0, 1};
  EXPECT_EQ(errorOf([&] { zu::reorderTrackToDonor(in, track, out); }), "teeth: track_order does not match n_donors");
  // The order is made valid again before the width is set to 0, because the length check answers
  // before the stride check.
  in.track_order = {0, 1, 2};
  in.band_w = 0;
  EXPECT_EQ(errorOf([&] { zu::reorderTrackToDonor(in, track, out); }), "teeth: zero reference stride");
}

TEST(ZezezodCApi, SlotsAndCarriage) {
  EXPECT_EQ(zu_zezezod_slot_count(), 4);
  EXPECT_STREQ(zu_zezezod_slot_key(0), "bank_track");
  EXPECT_STREQ(zu_zezezod_slot_key(3), "head_config");
  // An index out of range gives a null pointer on both sides, so callers must test the result
  // before using it as a string.
  EXPECT_EQ(zu_zezezod_slot_key(4), nullptr);
  EXPECT_EQ(zu_zezezod_slot_key(-1), nullptr);
  EXPECT_EQ(zu_zezezod_carriage_open(nullptr), nullptr);
  // Null handles are accepted: the path comes back as an empty string and not as null, and the
  // flag as 0.
  EXPECT_STREQ(zu_zezezod_carriage_path(nullptr, "bank_track"), "");
  EXPECT_EQ(zu_zezezod_carriage_complete(nullptr), 0);

  const std::string dir = scratchDir("capi_carriage");
  // An empty zezezod block is enough to count as declared, even though it names no members.
  writeTeethBundle(dir, SidecarFields{}, "{\"zezezod\": {}}", false);
  zu_zezezod_carriage* c = zu_zezezod_carriage_open(dir.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zu_zezezod_carriage_complete(c), 0);
  EXPECT_EQ(zu_zezezod_carriage_declared(c), 1);
  EXPECT_EQ(zu_zezezod_carriage_missing_count(c), 2);
  EXPECT_STREQ(zu_zezezod_carriage_missing(c, 1), "head_config");
  EXPECT_EQ(zu_zezezod_carriage_missing(c, 2), nullptr);
  // The path is given for a member that is absent from the directory, so a non-empty path does not
  // prove that the file exists.
  EXPECT_EQ(std::string(zu_zezezod_carriage_path(c, "head_weights")), dir + "/zezezod_head.v1.pt");
  EXPECT_STREQ(zu_zezezod_carriage_path(c, "nope"), "");
  EXPECT_STREQ(zu_zezezod_carriage_path(c, nullptr), "");
  zu_zezezod_carriage_close(c);
  zu_zezezod_carriage_close(nullptr);
}

TEST(ZezezodCApi, MembersOpenAccessorsAndErrorBuffer) {
  char err[256];
  EXPECT_EQ(zu_zezezod_members_open(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "zu_zezezod_members_open: null bundle_dir");

  const std::string dir = scratchDir("capi_members");
  writeTeethBundle(dir, SidecarFields{}, "{}");
  zu_zezezod_members* m = zu_zezezod_members_open(dir.c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(zu_zezezod_members_n_donors(m), 3);
  // Index 3 is the y value of donor 1 in the flattened pairs.
  EXPECT_EQ(zu_zezezod_members_cent(m)[3], 33.5);
  EXPECT_EQ(zu_zezezod_members_aperture(m)[2], 0.3);
  EXPECT_EQ(zu_zezezod_members_c_canon(m)[1], 32.0);
  EXPECT_EQ(zu_zezezod_members_stamp(m)[11], 2);
  // The length counts the 13 characters of "PK-head-bytes". The caller needs it because the head
  // is binary data and not a terminated string.
  EXPECT_EQ(zu_zezezod_members_head_pt_len(m), 13u);
  EXPECT_EQ(zu_zezezod_members_head_pt(m)[0], 'P');
  EXPECT_STREQ(zu_zezezod_members_head_json(m), "{\"retrieval\": {}}");
  EXPECT_STREQ(zu_zezezod_members_manifest_json(m), "{}");
  EXPECT_STREQ(zu_zezezod_members_bank_container(m), "mp4");
  EXPECT_STREQ(zu_zezezod_members_bank_pix_fmt(m), "yuv444p");
  EXPECT_STREQ(zu_zezezod_members_bank_packing(m), "rgb24_frames");
  EXPECT_EQ(zu_zezezod_members_band_w(m), 28);
  EXPECT_EQ(zu_zezezod_members_band_h(m), 16);
  // This is the size of the whole bank, 3 donors of 1344 bytes or 4032 in total, which is what the
  // buffers for the reorder call must hold.
  EXPECT_EQ(zu_zezezod_members_band_bytes(m), 3 * 16 * 28 * 3);

  std::vector<uint8_t> track(3 * 16 * 28 * 3), out(track.size());
  // Fills a frame with its own index, so the first byte of a donor slot tells which frame was
  // copied there.
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<uint8_t>(i / (16 * 28 * 3));
  EXPECT_EQ(zu_zezezod_members_reorder(m, track.data(), out.data(), err, sizeof err), 0);
  EXPECT_EQ(out[0], 1);                // donor 0 was track frame 1
  EXPECT_EQ(out[2 * 16 * 28 * 3], 0);  // donor 2 was track frame 0
  // The result is 0 on success and 1 on failure, with the reason in the error buffer.
  EXPECT_EQ(zu_zezezod_members_reorder(m, nullptr, out.data(), err, sizeof err), 1);
  EXPECT_STREQ(err, "zu_zezezod_members_reorder: null argument");
  zu_zezezod_members_close(m);

  EXPECT_STREQ(zu_zezezod_members_head_json(nullptr), "");
  EXPECT_EQ(zu_zezezod_members_cent(nullptr), nullptr);
  EXPECT_EQ(zu_zezezod_members_band_bytes(nullptr), 0);
}

TEST(ZezezodCApi, ErrorBufferIsCutAndTerminated) {
  const std::string dir = scratchDir("capi_cut");
  writeTeethBundle(dir, SidecarFields{}, "{}", false);
  char err[12];
  // Filling the buffer with 'Z' shows that the terminator was written by the call and was not
  // there by chance.
  std::memset(err, 'Z', sizeof err);
  EXPECT_EQ(zu_zezezod_members_open(dir.c_str(), err, sizeof err), nullptr);
  // Twelve bytes hold 11 characters of the message and the terminating zero.
  EXPECT_STREQ(err, "missing tee");
  char one[1] = {'Z'};
  // A buffer of one byte has room only for the terminator, so the text is lost but the result is
  // still a valid empty string.
  EXPECT_EQ(zu_zezezod_members_open(dir.c_str(), one, 1), nullptr);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(zu_zezezod_members_open(dir.c_str(), nullptr, 10), nullptr);  // no buffer: no write
}
