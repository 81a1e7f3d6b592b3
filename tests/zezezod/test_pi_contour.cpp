// Unified pi geometry and the lip contour: manifest and template refusals, gate and corner
// recovery numbers, corpus identification and the delivered mask.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "teeth_test_util.h"
#include "zezezod/zu_lip_contour.h"
#include "zezezod/zu_zezezod_pi.h"

using namespace teeth_test;
using zu::tessera::LipContour;
using zu::tessera::UnifiedPi;

namespace {

// The arguments are spliced in as raw JSON text: piExtra must start with a comma because it
// follows the lip_geom_params value, and crop must end with one because it stands before the pi
// key. Without crop the manifest names no canvas and the loader takes the caller's, which is how
// tests below load it at both 128 and 256.
std::string piManifest(const std::string& piExtra = "", const std::string& geom = "[0.10, 0.08, 0.074]",
                       const std::string& crop = "") {
  return "{\"unified\": {" + crop + "\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1.0, \"lip_idx\": [13, 14, 15, 16], "
         "\"lip_geom_params\": " + geom + piExtra + "}}}";
}

// The ramp the gate weight is checked against, s * s * (3 - 2s): 0.5 maps to 0.5, and 0.25 maps to
// 0.0625 * 2.5 = 0.15625.
double smooth(double s) { return s * s * (3 - 2 * s); }

}  // namespace

// The rows from the empty object to the ellipse mode build the block up one step at a time, so
// each gets as far as the loader's next check. Texts are compared in full, so rewording a message
// means changing its row too.
TEST(UnifiedPiManifest, Refusals) {
  struct Case {
    std::string manifest;
    int canvas;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{}", 64,
       "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the pi "
       "geometry it was baked with; refusing to guess one"},
      {"{\"unified\": {}}", 64, "teeth: member JSON lacks key 'pi'"},
      {"{\"unified\": {\"pi\": {}}}", 64, "teeth: member JSON lacks key 'mode'"},
      {"{\"unified\": {\"pi\": {\"mode\": 3}}}", 64, "teeth-pi: unified.pi.mode is not a string"},
      {"{\"unified\": {\"pi\": {\"mode\": \"ellipse\"}}}", 64,
       "teeth-pi: unified.pi.mode 'ellipse' is a compose-mask geometry this port cannot name — fail loud, never adapt "
       "(the stamped-geometry rule)"},
      {piManifest(", \"corner_recovery\": \"corners\""), 64,
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never be "
       "guessed"},
      {piManifest("", "[0.1, 0.2]"), 64, "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {"{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [], \"lip_geom_params\": [0,0,0]}}}",
       64, "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {"{\"unified\": {\"pi\": {\"mode\": \"prop\", \"lip_idx\": [1], \"lip_geom_params\": [0,0,0]}}}", 64,
       "teeth: member JSON lacks key 'prop_gate_scale'"},
      {piManifest("", "[0.10, 0.08, 0.074]", "\"crop\": {\"canvas\": 512}, "), 256,
       "teeth-pi: engine renders at canvas 256 but unified.crop.canvas is 512"},
      {"{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [21], \"lip_geom_params\": [0,0,0]}}}",
       64, "teeth-pi: unified.pi.lip_idx names keypoint row 21, and a keypoint row is 0..20"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { UnifiedPi::fromManifestJson(c.manifest, c.canvas); }), c.message) << c.manifest;
}

// The string lip_landmark_half is an accepted value for corner_recovery, as is the boolean true
// used further down. The crop canvas has to equal the canvas argument, since a mismatch is
// refused, as with 512 against 256 above.
TEST(UnifiedPiManifest, ReadsTheBlock) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(
      piManifest(", \"corner_recovery\": \"lip_landmark_half\"", "[0.10, 0.08, 0.074]", "\"crop\": {\"canvas\": 128}, "),
      128);
  EXPECT_TRUE(pi.cornerRecovery());
  EXPECT_EQ(pi.mode(), "prop");
  EXPECT_EQ(pi.lipIdx(), (std::vector<int>{13, 14, 15, 16}));
  EXPECT_EQ(pi.canvas(), 128);
}

TEST(UnifiedPiGeometry, GateWeightFollowsTheVerticalHalfExtent) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(piManifest(), 128);
  struct Case {
    float hh;
    double g;
  };
  for (const Case& c : {Case{0.015f, 0.0}, Case{0.025f, 0.5}, Case{0.03f, 1.0}, Case{0.0225f, smooth(0.25)}}) {
    // Starts outside the range of weights, so a call that left g unwritten would fail the
    // comparison instead of passing as a closed gate.
    double g = -1;
    pi.gateParams(lipFrame(0.0f, 0.2f, 0.1f, c.hh).data(), &g);
    EXPECT_NEAR(g, c.g, 1e-5) << c.hh;
  }
}

TEST(UnifiedPiGeometry, ClosedMouthMaskIsTheLipEllipseAlone) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(piManifest(), 128);
  // A half height of 0.015 has gate weight 0, as the test above pins, so the gated part adds
  // nothing and the lip ellipse alone predicts each byte.
  const auto kp = lipFrame(0.05f, 0.3f, 0.12f, 0.015f);
  std::vector<uint8_t> mask(128 * 128), boxed(128 * 128);
  pi.piU8(kp.data(), mask.data());
  // The boxed version must agree with the full one over the whole canvas; a box cut too tight
  // would lose pixels on the rim of the mask.
  pi.piU8Boxed(kp.data(), boxed.data());
  EXPECT_EQ(mask, boxed);
  const auto lip = pi.lipParams(kp.data());
  int nonzero = 0;
  for (int r = 0; r < 128; ++r)
    for (int c = 0; c < 128; ++c) {
      const double v = pi.ellMask(lip, r, c);
      // Repeats the conversion to bytes: clamp at 1, scale by 255, then round with nearbyint,
      // which sends ties to even in the default rounding mode. A value of 0.5 gives 127.5 and so
      // 128. The comparison is exact, so truncating instead of rounding would fail here.
      ASSERT_EQ(mask[r * 128 + c], static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0) * 255.0)));
      nonzero += mask[r * 128 + c] != 0;
    }
  // Without this, an ellipse that missed the canvas would give blank buffers and satisfy all the
  // equalities above.
  EXPECT_GT(nonzero, 100);
}

TEST(UnifiedPiGeometry, CornerRecoveryScalesTheRadii) {
  // pad_x -0.02 makes rx = 0.1 for corners at +-0.12: the farthest lip point sits at radius 1.2.
  const UnifiedPi on = UnifiedPi::fromManifestJson(piManifest(", \"corner_recovery\": true", "[-0.02, 0.1, 0.0]"), 256);
  const auto far = on.lipParams(lipFrame(0.0f, 0.0f, 0.12f, 0.0f).data());
  // The added term divides 5 by the geometric mean of the radii times the canvas: 5 / (0.1 * 256)
  // = 0.1953. The scale is then about 1.3953 and both radii grow from 0.1 to about 0.1395. The ry
  // of 0.1 is the half height 0 plus pad_y 0.1.
  const double scale = 1.2 + 5.0 / (std::sqrt(0.1 * 0.1) * 256.0);
  EXPECT_NEAR(far.rx, 0.1 * scale, 1e-6);
  EXPECT_NEAR(far.ry, 0.1 * scale, 1e-6);
  // Corners at +-0.05 with pad 0.05: radius 0.5, the scale stays 1.
  const UnifiedPi near = UnifiedPi::fromManifestJson(piManifest(", \"corner_recovery\": true", "[0.05, 0.1, 0.0]"), 256);
  // Even with the added term the scale would be 0.5 + 0.1953 = 0.6953. Recovery enlarges the
  // ellipse but does not shrink it, so rx stays at 0.05 + 0.05 = 0.1.
  const auto in = near.lipParams(lipFrame(0.0f, 0.0f, 0.05f, 0.0f).data());
  EXPECT_NEAR(in.rx, 0.1, 1e-7);
  // Same lips and pads as the first case but without the corner_recovery key: rx stays at 0.12 -
  // 0.02 = 0.1 although the corners lie outside it, so recovery has to be asked for.
  const UnifiedPi off = UnifiedPi::fromManifestJson(piManifest("", "[-0.02, 0.1, 0.0]"), 256);
  EXPECT_NEAR(off.lipParams(lipFrame(0.0f, 0.0f, 0.12f, 0.0f).data()).rx, 0.1, 1e-7);
}

TEST(UnifiedPiGeometry, ShiftFromTheBoxedCentroid) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(piManifest(), 128);
  const auto kp = lipFrame(0.0f, 0.2f, 0.12f, 0.04f);
  std::vector<uint8_t> mask(128 * 128);
  double cx, cy;
  std::vector<uint8_t> full(128 * 128);
  pi.piU8(kp.data(), full.data());
  // Must stop the test on failure: cx and cy have no initial value, and the canonical point below
  // is built from them.
  ASSERT_TRUE(pi.piU8Centroid(full.data(), &cx, &cy));
  // Placing the canonical point relative to the measured centroid makes both differences known
  // ties. The shift is centroid minus canonical point, 2.5 across and -3.5 down. Rounding halves
  // away from zero would give 3 and -4, so it is the x value that tells the two rounding rules
  // apart.
  const double canon[2] = {cx - 2.5, cy + 3.5};
  int dy = 99, dx = 99;
  EXPECT_TRUE(pi.piU8AndShift(kp.data(), canon, mask.data(), &dy, &dx));
  EXPECT_EQ(dx, 2);   // 2.5 rounds to even
  EXPECT_EQ(dy, -4);  // -3.5 rounds to even
  // Lips far outside the canvas: no centroid, the shift is left alone.
  dy = dx = 7;
  EXPECT_FALSE(pi.piU8AndShift(lipFrame(5.0f, 5.0f, 0.1f, 0.04f).data(), canon, mask.data(), &dy, &dx));
  EXPECT_EQ(dy, 7);
  EXPECT_EQ(dx, 7);
  // With a single frame whose mask is empty there is no centroid to derive anything from, so the
  // call throws instead of handing back an invented point.
  EXPECT_EQ(errorOf([&] {
              double x, y;
              pi.canonicalCentroid(lipFrame(5.0f, 5.0f, 0.1f, 0.04f).data(), 1, &x, &y);
            }),
            "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
            "identified by");
}

TEST(UnifiedPiCorpus, ChoosingAmongTheThreeGeometries) {
  // The distances are handed in ready made; this point shows up in the no-match message, printed
  // to two decimals.
  const double canon[2] = {255.5, 300.25};
  struct Case {
    double d[3];
    int index;
    std::string message;
  };
  // Two limits apply: the best distance must be within 8 px, and the runner-up must not be within
  // 3 px of it. The gap 2.9 - 0.7 = 2.2 is refused and 4.0 - 0.7 = 3.3 is accepted. The last row
  // has a gap of 3.5 but fails on its best distance of 8.5. The third row puts the best one last,
  // so the index must follow the position in the array.
  const std::vector<Case> cases = {
      {{0.7, 2.9, 9.0}, -1,
       "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v1=0.70px v2=2.90px v3=9.00px — refusing "
       "to guess the bank frame"},
      {{0.7, 4.0, 9.0}, 0, ""},
      {{9.0, 4.0, 0.7}, 2, ""},
      {{8.5, 12.0, 20.0}, -1,
       "teeth-pi: no corpus pi geometry matches this bank's c_canon (255.50,300.25) within 8.00px — v1=8.50px "
       "v2=12.00px v3=20.00px — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody "
       "can name"},
  };
  for (const Case& c : cases) {
    if (c.index >= 0)
      EXPECT_EQ(UnifiedPi::chooseCorpusGeometry(c.d, canon), c.index);
    else
      EXPECT_EQ(errorOf([&] { UnifiedPi::chooseCorpusGeometry(c.d, canon); }), c.message);
  }
}

TEST(UnifiedPiCorpus, IdentifiesTheBankFrameFromTheBundlesKeypoints) {
  const std::string manifest = piManifest();
  std::vector<float> xs;
  for (int i = 0; i < 4; ++i) {
    // The four frames lie end to end in xs. Their half heights run from 0.03 to 0.045, where the
    // gate is fully open, so each frame contributes an open mouth.
    const auto kp = lipFrame(0.01f * i, 0.25f, 0.15f, 0.03f + 0.005f * i);
    xs.insert(xs.end(), kp.begin(), kp.end());
  }
  UnifiedPi v1 = UnifiedPi::fromManifestJson(manifest, 256);
  // Replaces the 0.10, 0.08, 0.074 stamped in the manifest. The canonical point is then computed
  // with these values, so the search has to find this geometry at distance 0 and not fall back on
  // the stamped one.
  v1.setLipGeometry(0.05f, 0.08f, 0.015f);
  double canon[2];
  v1.canonicalCentroid(xs.data(), 4, &canon[0], &canon[1]);
  std::string name;
  const UnifiedPi chosen = UnifiedPi::corpusFromManifestJson(manifest, 256, xs.data(), 4, canon, &name);
  EXPECT_EQ(name, "v1");
  std::vector<uint8_t> a(256 * 256), b(256 * 256);
  chosen.piU8(xs.data(), a.data());
  v1.piU8(xs.data(), b.data());
  // The name alone would not show which geometry the returned object draws with; equal masks for
  // the first frame do.
  EXPECT_EQ(a, b);
  // v2 and v3 differ only in pad_x: with symmetric lips their centroids coincide.
  UnifiedPi v2 = UnifiedPi::fromManifestJson(manifest, 256);
  // These are the very values stamped in the manifest, and the search still refuses: the stamp is
  // not used to break a tie.
  v2.setLipGeometry(0.10f, 0.08f, 0.074f);
  v2.canonicalCentroid(xs.data(), 4, &canon[0], &canon[1]);
  EXPECT_TRUE(startsWith(errorOf([&] { UnifiedPi::corpusFromManifestJson(manifest, 256, xs.data(), 4, canon, &name); }),
                         "teeth-pi: corpus pi geometry is AMBIGUOUS"));
  EXPECT_EQ(errorOf([&] { UnifiedPi::corpusFromManifestJson(manifest, 256, nullptr, 4, canon, &name); }),
            "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing "
            "to fall back to the stamped geometry, which is the GRAPH's compose field");
}

namespace {
const std::string kPrefix = "lip_template.v1.json: ";
}  // namespace

TEST(LipContourTemplate, Refusals) {
  // Rows 0 to 8 are all valid row numbers, but there are nine of them and a lip_map takes at most
  // eight, so it is the count that gets refused.
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::to_string(i);
  nine += "]";
  struct Case {
    std::string text;
    std::string reason;
  };
  // The arguments of lipTemplate are extra keys, then feather, then canvas. The lip_map rows each
  // carry the map one step further, so each stops at the next check. The last one has a single W
  // row where four vertices need 2 * 4 = 8.
  const std::vector<Case> cases = {
      {"{\"format\": ", "is not parseable JSON (teeth: JSON truncated)"},
      {"[1]", "is not a JSON object"},
      {"{}", "carries no string `format`"},
      {"{\"format\": \"lip-template-v2\"}", "declares format 'lip-template-v2', not 'lip-template-v1' — this runtime cannot read it"},
      {lipTemplate(", \"edge\": \"inward\""),
       "declares edge 'inward', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute"},
      {lipTemplate("", "4", "\"big\""), "carries no numeric `canvas`"},
      {lipTemplate("", "4", "512"),
       "was baked on a 512 canvas but this bundle composes on 128 — refusing to deform a polygon onto a canvas it does not name"},
      {lipTemplate("", "0"), "declares feather_px 0.000000, which is not positive"},
      {lipTemplate("", "\"x\""), "carries no numeric `feather_px`"},
      {"{\"format\": \"lip-template-v1\", \"canvas\": 128, \"feather_px\": 2, \"u_canon\": [[1, 2], [3]]}",
       "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {"{\"format\": \"lip-template-v1\", \"canvas\": 128, \"feather_px\": 2, \"u_canon\": []}", "carries no non-empty `u_canon` array"},
      {"{\"format\": \"lip-template-v1\", \"canvas\": 128, \"feather_px\": 2, \"u_canon\": [[1, 2]], \"lip_idx\": [25]}",
       "lip_idx names keypoint row 25, and a kd row is 0..20"},
      {lipTemplate(", \"lip_map\": 3"), "lip_map is not a JSON object"},
      {lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v0\"}"),
       "lip_map declares schema 'lip-map-v0', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"rbf\"}"), "lip_map kind is not 'anchor-linear'"},
      {lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"anchor-linear\", \"lip_idx\": " + nine + "}"),
       "lip_map lip_idx is not 1..8 kd rows"},
      {lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"anchor-linear\", \"lip_idx\": [13]}"),
       "lip_map carries no W/b arrays"},
      {lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"anchor-linear\", \"lip_idx\": [13], "
                   "\"W\": [[1,0]], \"b\": [0]}"),
       "lip_map W/b have 1 rows, not 2*nv=8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { LipContour::fromTemplateJson(c.text, 128); }), kPrefix + c.reason) << c.text;
}

// The feather runs outward, so a template may leave edge out or name that direction; inward is
// refused in the table above.
TEST(LipContourTemplate, EdgeAbsentOrOutwardLoads) {
  EXPECT_NO_THROW(LipContour::fromTemplateJson(lipTemplate(), 128));
  const LipContour lc = LipContour::fromTemplateJson(lipTemplate(", \"edge\": \"outward\""), 128);
  EXPECT_EQ(lc.vertexCount(), 4);
  EXPECT_EQ(lc.feather(), 4.0f);
}

TEST(LipContourGeometry, PolygonScalesTheTemplateAndCollapsesFlatLips) {
  const LipContour lc = LipContour::fromTemplateJson(lipTemplate(), 128);
  // Anchors: corners at x = -0.5, 0.5 (pixels 32, 96), top/bottom at y = -0.25, 0.25 (48, 80).
  double v[8];
  lc.polygon(lipFrame(0.0f, 0.0f, 0.5f, 0.25f).data(), v);
  // The anchor mean is (64, 64) and the half extents are 32 and 16 pixels, so the first vertex
  // lands at 64 - 32 = 32 and 64 - 16 = 48.
  const double want[8] = {32, 48, 96, 48, 96, 80, 32, 80};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], want[i], 1e-9) << i;
  // All anchors on one line (hh = 0): sy falls to 1e-6 instead of dividing by zero.
  lc.polygon(lipFrame(0.0f, 0.0f, 0.5f, 0.0f).data(), v);
  // The tolerance of 1e-12 pins the fallback scale itself and not just a flat result: the upper
  // and lower vertices stay a millionth of a pixel either side of 64.
  EXPECT_NEAR(v[1], 64.0 - 1e-6, 1e-12);
  EXPECT_NEAR(v[5], 64.0 + 1e-6, 1e-12);
}

TEST(LipContourGeometry, AnchorLinearMapReplacesTheScaledTemplate) {
  // One anchor pair; each vertex coordinate = b + 2 * (first anchor's offset).
  std::string W = "[", b = "[";
  // Eight rows cover x and y of four vertices, and the four columns are the x and y offsets of two
  // anchors. Even rows read column 0 and odd rows column 1, so a mix-up of the axes would show.
  for (int j = 0; j < 8; ++j) {
    W += std::string(j ? "," : "") + (j % 2 ? "[0, 2, 0, 0]" : "[2, 0, 0, 0]");
    b += std::string(j ? "," : "") + std::to_string(j);
  }
  const LipContour lc = LipContour::fromTemplateJson(
      lipTemplate(", \"lip_map\": {\"schema\": \"lip-map-v1\", \"kind\": \"anchor-linear\", \"lip_idx\": [13, 14], "
                  "\"W\": " + W + "], \"b\": " + b + "], \"canvas\": 128}"),
      128);
  EXPECT_TRUE(lc.hasMap());
  double v[8];
  // The map's result is added to the anchor mean: v[2] = 64 + 2 + 2 * -32 = 2 and v[3] = 64 + 3 +
  // 0 = 67.
  lc.polygon(lipFrame(0.0f, 0.0f, 0.5f, 0.25f).data(), v);
  // Anchors 13, 14 at pixels (32, 64) and (96, 64): mean (64, 64), first offset (-32, 0).
  for (int j = 0; j < 8; ++j) EXPECT_NEAR(v[j], 64.0 + j + (j % 2 ? 0.0 : -64.0), 1e-9) << j;
}

TEST(LipContourGeometry, SoftEdgeFollowsTheChamferDistance) {
  const LipContour lc = LipContour::fromTemplateJson(lipTemplate(), 128);
  std::vector<float> contour(128 * 128);
  lc.contourF32Canvas(lipFrame(0.0f, 0.0f, 0.5f, 0.25f).data(), contour.data());
  // Filled rectangle x 32..96, y 48..79 (the last row is the exclusive end of the edges).
  EXPECT_EQ(contour[64 * 128 + 64], 1.0f);
  EXPECT_EQ(contour[64 * 128 + 32], 1.0f);
  // What is left of the feather after one step: 1 - 0.955 / 4 = 0.76125, which the cubic ramp
  // turns into about 0.856.
  const float s1 = 1.0f - 0.955f / 4.0f;
  EXPECT_FLOAT_EQ(contour[64 * 128 + 31], s1 * s1 * (3 - 2 * s1));  // one axial step out
  const float s2 = 1.0f - 2 * 0.955f / 4.0f;
  EXPECT_FLOAT_EQ(contour[64 * 128 + 30], s2 * s2 * (3 - 2 * s2));
  // A diagonal step has its own weight, 1.3693, less than the 1.91 of two axial steps, so the
  // feather is wider around corners than a sum of axial steps would make it.
  const float sd = 1.0f - 1.3693f / 4.0f;
  EXPECT_FLOAT_EQ(contour[47 * 128 + 31], sd * sd * (3 - 2 * sd));  // one diagonal step out
  EXPECT_EQ(contour[64 * 128 + 27], 0.0f);                          // 5 * 0.955 > feather
  EXPECT_EQ(contour[10 * 128 + 10], 0.0f);                          // outside the box
}

TEST(LipContourGeometry, HugeVerticesFillTheBoxWithoutLeavingIt) {
  // Vertices from a hostile template: crossings far beyond the int range (and an edge whose
  // slope overflows) fill exactly the rows the polygon spans, every column of the box.
  struct Case { const char* name; double v[6]; int firstRow, endRow; };
  // In the triangle the sloping edges are still about 1e298 away from the box at row 99, so rows
  // 10 to 99 are full. In the second shape 1e308 minus -1e308 exceeds the double range; from row
  // 55 on both crossings lie left of the box, so rows 55 to 89 are empty inside it.
  const Case cases[] = {
      {"wide triangle", {-1e300, 10, 1e300, 10, 64, 100}, 10, 100},
      {"overflowing run", {1e308, 20, -1e308, 90, -1e308, 20}, 20, 55},  // the long edge crosses x = 0 at y = 55
  };
  // fillScanline gets its vertices as an argument, so what matters here is the vertex count of 3,
  // which must match the six doubles of each case.
  const LipContour lc(128, 2.0f, std::vector<double>(6, 0.0).data(), 3, std::vector<int>{13}.data(), 1);
  zu::tessera::Box box;
  box.x0 = 4;
  box.y0 = 0;
  box.x1 = 120;
  box.y1 = 128;
  const int bw = box.x1 - box.x0;
  for (const Case& c : cases) {
    // The value 7 is neither of the two allowed results, so a pixel the fill does not write is
    // caught. The buffer is indexed from the box, so its column 0 is canvas column 4.
    std::vector<uint8_t> inside(static_cast<size_t>(bw) * 128, 7);
    lc.fillScanline(c.v, box, inside.data());
    for (int y = 0; y < 128; ++y) {
      // Rows are half open, first row in and end row out, the same rule that ends the rectangle of
      // the soft edge test at row 79.
      const uint8_t want = y >= c.firstRow && y < c.endRow ? 1 : 0;
      for (int x = 0; x < bw; ++x) ASSERT_EQ(inside[static_cast<size_t>(y) * bw + x], want) << c.name << " " << x << "," << y;
    }
  }
}

TEST(LipContourDelivered, NeverAbovePiAndShiftFromPi) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(piManifest(), 128);
  const LipContour lc = LipContour::fromTemplateJson(lipTemplate(), 128);
  for (float hh : {0.01f, 0.03f, 0.06f}) {
    const auto kp = lipFrame(0.03f, 0.2f, 0.2f, hh);
    std::vector<uint8_t> piMask(128 * 128), delivered(128 * 128), withShift(128 * 128);
    pi.piU8(kp.data(), piMask.data());
    lc.deliveredU8(kp.data(), pi, delivered.data());
    int reduced = 0, kept = 0;
    for (size_t i = 0; i < piMask.size(); ++i) {
      // The contour may lower a pi byte but must not raise one. The two counters below rule out
      // trivial passes: a mask equal to pi would leave reduced at 0, and a blank one would leave
      // kept at 0.
      ASSERT_LE(delivered[i], piMask[i]) << i;
      reduced += delivered[i] < piMask[i];
      kept += delivered[i] > 0;
    }
    EXPECT_GT(reduced, 0) << hh;
    EXPECT_GT(kept, 0) << hh;
    const double canon[2] = {64.0, 64.0};
    int dy = 0, dx = 0, pdy = 0, pdx = 0;
    EXPECT_TRUE(lc.deliveredU8AndShift(kp.data(), pi, canon, withShift.data(), &dy, &dx));
    EXPECT_EQ(withShift, delivered);  // shrinking in place gives the same mask
    // Overwrites piMask, which is fine at this point because the comparisons against it are done.
    pi.piU8AndShift(kp.data(), canon, piMask.data(), &pdy, &pdx);
    EXPECT_EQ(dy, pdy);  // the shift comes from pi before shrinking
    EXPECT_EQ(dx, pdx);
  }
  // Lips off the canvas: empty box, all-zero mask, no shift.
  std::vector<uint8_t> out(128 * 128, 9);
  int dy = 0, dx = 0;
  const double canon[2] = {64.0, 64.0};
  EXPECT_FALSE(lc.deliveredU8AndShift(lipFrame(9.0f, 9.0f, 0.2f, 0.05f).data(), pi, canon, out.data(), &dy, &dx));
  lc.deliveredU8(lipFrame(9.0f, 9.0f, 0.2f, 0.05f).data(), pi, out.data());
  for (uint8_t b : out) ASSERT_EQ(b, 0);
}

TEST(LipContourTemplate, DamagedTemplatesEndInMessages) {
  const std::string good = lipTemplate(", \"edge\": \"outward\"");
  // A fixed seed makes the engine produce the same sequence on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(13);
  for (int round = 0; round < 2000; ++round) {
    const std::string t = damaged(good, round % 2, rng);
    try {
      // Damage can leave a template loadable, so either ending is accepted. One that loads is also
      // drawn, to push its odd numbers through the geometry. The handler takes std::runtime_error
      // alone, so another exception type fails the test.
      const LipContour lc = LipContour::fromTemplateJson(t, 128);
      std::vector<float> c(128 * 128);
      lc.contourF32Canvas(lipFrame(0.0f, 0.0f, 0.5f, 0.25f).data(), c.data());
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(startsWith(e.what(), kPrefix)) << e.what();
    }
  }
}

TEST(UnifiedPiManifest, DamagedManifestsEndInMessages) {
  const std::string good = piManifest(", \"corner_recovery\": true", "[0.10, 0.08, 0.074]", "\"crop\": {\"canvas\": 64}, ");
  std::mt19937 rng(17);
  const auto kp = lipFrame(0.0f, 0.2f, 0.3f, 0.05f);
  // Sized for the canvas argument of 64. A damaged manifest that names a different canvas is
  // refused at loading, so it cannot lead to a larger mask being drawn here.
  std::vector<uint8_t> mask(64 * 64);
  for (int round = 0; round < 2000; ++round) {
    const std::string t = damaged(good, round % 2, rng);
    try {
      const UnifiedPi pi = UnifiedPi::fromManifestJson(t, 64);
      pi.piU8Boxed(kp.data(), mask.data());
    } catch (const std::runtime_error& e) {
      // The prefix is shorter than in the template test because JSON errors begin with "teeth:"
      // and geometry errors with "teeth-pi:".
      EXPECT_TRUE(startsWith(e.what(), "teeth")) << e.what();
    }
  }
}
