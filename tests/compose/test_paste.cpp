// Paste compositor against an independent scalar reference written from the resampling rules:
// 10-bit fixed-point source coordinates, 32 phases, tabled weights, taps outside the crop
// dropped, mask alpha rounded half to even, output truncated; sums in the compositor's order.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compose/zu_paste.h"
#include "common/env_guard.h"

namespace {

// Inputs of one paste. The mask holds side * side bytes, the crop is planar with 3 * side * side
// floats, and the frame is interleaved with three bytes per pixel. Unsharp lists amount, sigma and
// ksize in that order.
struct Fixture {
  int side = 32;
  zu::Unsharp unsharp{0.8f, 1.5f, 5};
  std::vector<uint8_t> mask;
  std::vector<float> crop;  // three planes, values 0..1 with a few out of range
  int width = 80, height = 60;
  std::vector<uint8_t> frame;
};

// Fills the fixture from one generator, so the same seed gives the same mask, crop and frame
// within a build. Reordering the draws changes all later values.
Fixture makeFixture(unsigned seed) {
  Fixture f;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int n = f.side * f.side;
  f.mask.resize(n);
  f.crop.resize(3 * n);
  for (int y = 0; y < f.side; ++y)
    for (int x = 0; x < f.side; ++x) {
      // 15.5 is the centre of a 32-pixel side, (32 - 1) / 2; another side would need another
      // centre and radius.
      const float r = std::hypot(x - 15.5f, y - 15.5f);
      // The mask is full up to radius 10, falls linearly and reaches zero at 16; radius 13 gives
      // (16 - 13) / 6 = 0.5.
      const float feather = std::min(std::max((16.0f - r) / 6.0f, 0.0f), 1.0f);
      f.mask[y * f.side + x] = uint8_t(std::lround(255.0f * feather * (0.7f + 0.3f * u(rng))));
      // The waves span 0.1 to 0.9 and the noise adds up to 0.15 either way, so some values leave
      // 0..1 and exercise the clamp after sharpening.
      for (int c = 0; c < 3; ++c)
        f.crop[c * n + y * f.side + x] = 0.5f + 0.4f * std::sin(0.3f * x + c) * std::cos(0.2f * y) + 0.3f * (u(rng) - 0.5f);
    }
  f.frame.resize(size_t(f.width) * f.height * 3);
  for (auto& b : f.frame) b = uint8_t(rng() & 255);
  return f;
}

// ---------------------------------------------------------------- reference
int refFixed(double v) { return int(std::nearbyint(v)); }

// Weights for one axis at phase 0 to 31: mode 0 gives eight Lanczos taps, mode 1 four cubic taps,
// mode 2 two linear taps. Phase 8 in mode 2 gives t = 0.25 and weights 0.75 and 0.25.
std::vector<float> refWeights(int mode, int phase) {
  const double t = phase / 32.0;
  if (mode == 2) return {float(1.0 - t), float(t)};
  if (mode == 1) {
    const double a = -0.75;
    // Cubic weights for taps at distances t + 1, t and 1 - t. At phase 16 they are -0.09375,
    // 0.59375 and 0.59375, which leaves -0.09375 for the fourth.
    const double w0 = ((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a;
    const double w1 = ((a + 2) * t - (a + 3)) * t * t + 1;
    const double w2 = ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1;
    const float f0 = float(w0), f1 = float(w1), f2 = float(w2);
    // The last weight is the float remainder instead of its own polynomial, which keeps the sum at
    // one; computing it directly could differ in the last bit.
    return {f0, f1, f2, 1.0f - f0 - f1 - f2};
  }
  std::vector<float> w(8, 0.0f);
  // At phase 0 the formula below would divide zero by zero at tap 3, so that tap, which lies on
  // the source pixel itself, takes the whole weight.
  if (t < 1e-7) {
    w[3] = 1.0f;
    return w;
  }
  const double pi = std::acos(-1.0);
  double raw[8], sum = 0;
  for (int j = 0; j < 8; ++j) {  // sin(pi x) sin(pi x / 4) / (pi x)^2 * 4 at x = t + 3 - j
    const double x = t + 3 - j;
    raw[j] = std::sin(pi * x) * std::sin(pi * x / 4) / ((pi * x / 4) * (pi * x / 4)) / 4;
    sum += raw[j];
  }
  // The eight raw values do not add up to exactly one, so they are normalised in double before
  // rounding to float.
  for (int j = 0; j < 8; ++j) w[j] = float(raw[j] / sum);
  return w;
}

// Returns one crop plane after scaling, a separable Gaussian blur and unsharp masking, clamped to
// 0..255. ksize is a parameter rather than read from the fixture, so a test can ask for the result
// of an overridden kernel.
std::vector<float> refSharpened(const Fixture& f, int c, float scale, int ksize, float sigma) {
  const int s = f.side, h = ksize / 2;
  std::vector<double> g(ksize);
  double gs = 0;
  for (int i = 0; i < ksize; ++i) gs += g[i] = std::exp(-double((i - h) * (i - h)) / (2.0 * sigma * sigma));
  std::vector<float> gf(ksize);
  for (int i = 0; i < ksize; ++i) gf[i] = float(g[i] / gs);
  std::vector<float> plane(s * s);
  for (int i = 0; i < s * s; ++i) plane[i] = f.crop[c * s * s + i] * scale;
  // Reflects an index without repeating the edge pixel: -1 becomes 1, and 32 becomes 30 for a side
  // of 32. It reflects only once, so half the kernel may be at most side - 1.
  auto mirror = [&](int i) { i = std::abs(i); return i < s ? i : 2 * (s - 1) - i; };
  auto at = [&](int y, int x) { return plane[mirror(y) * s + mirror(x)]; };
  std::vector<float> hor((s + ksize - 1) * s);  // rows of the padded grid, output columns only
  for (int y = 0; y < s + ksize - 1; ++y)
    for (int x = 0; x < s; ++x) {
      float acc = 0.0f;
      // Float sums depend on their order, and the tests compare bytes, so the taps are added one
      // by one from the left.
      for (int k = 0; k < ksize; ++k) acc += gf[k] * at(y - h, x + k - h);
      hor[y * s + x] = acc;
    }
  std::vector<float> out(s * s);
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      float blur = 0.0f;
      // Row y + k of the padded grid is source row y + k - h, so the window is centred on row y.
      for (int k = 0; k < ksize; ++k) blur += gf[k] * hor[(y + k) * s + x];
      const float v = (f.unsharp.amount + 1.0f) * plane[y * s + x] - f.unsharp.amount * blur;
      out[y * s + x] = std::min(std::max(v, 0.0f), 255.0f);
    }
  return out;
}

// Returns a copy of the fixture's frame with the crop pasted in. M maps crop coordinates to frame
// coordinates as two rows of three; the code inverts it and, for each frame pixel in the bounding
// box, looks up the matching crop position.
std::vector<uint8_t> referencePaste(const Fixture& f, int mode, float scale, const float* M, int ksize) {
  std::vector<uint8_t> out = f.frame;
  const int s = f.side;
  const double det = double(M[0]) * M[4] - double(M[1]) * M[3];
  if (det == 0) return out;
  float xs[4], ys[4];
  // The corners lie four pixels outside the first and last crop pixel, and the box around their
  // images limits the loops. A pure shift by 7 and 4 gives x from 3 to 42 and y from 0 to 39
  // before clipping to the frame.
  const float cx[4] = {-4.0f, s + 3.0f, -4.0f, s + 3.0f}, cy[4] = {-4.0f, -4.0f, s + 3.0f, s + 3.0f};
  for (int i = 0; i < 4; ++i) xs[i] = M[0] * cx[i] + M[1] * cy[i] + M[2], ys[i] = M[3] * cx[i] + M[4] * cy[i] + M[5];
  const int x0 = std::max(int(std::floor(*std::min_element(xs, xs + 4))), 0);
  const int x1 = std::min(int(std::ceil(*std::max_element(xs, xs + 4))), f.width - 1);
  const int y0 = std::max(int(std::floor(*std::min_element(ys, ys + 4))), 0);
  const int y1 = std::min(int(std::ceil(*std::max_element(ys, ys + 4))), f.height - 1);
  if (x1 < x0 || y1 < y0) return out;
  // Inverse of the 2x2 part, then the translation carried through it, so that source = b * frame +
  // t.
  const double b00 = M[4] / det, b01 = -M[1] / det, b10 = -M[3] / det, b11 = M[0] / det;
  const double tx = -(M[2] * b00 + M[5] * b01), ty = -(M[2] * b10 + M[5] * b11);
  std::vector<float> planes[3];
  for (int c = 0; c < 3; ++c) planes[c] = refSharpened(f, c, scale, ksize, f.unsharp.sigma);
  // "back" is how many taps lie before the integer source position: 3 of 8, 1 of 4, or 0 of 2.
  const int taps = mode == 0 ? 8 : mode == 1 ? 4 : 2, back = mode == 0 ? 3 : mode == 1 ? 1 : 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      // The 16 is half a phase step of 32 units, so the shift below picks the nearest phase.
      // Source 2.5 becomes 2560 + 16 = 2576, which gives pixel 2 and phase 16. The row part and
      // the x part are rounded separately; rounding their sum once could shift the phase.
      const int X = refFixed((b01 * y + tx) * 1024) + 16 + refFixed(x * b00 * 1024);
      const int Y = refFixed((b11 * y + ty) * 1024) + 16 + refFixed(x * b10 * 1024);
      const int ix = X >> 10, iy = Y >> 10, fx = (X >> 5) & 31, fy = (Y >> 5) & 31;
      // The mask lookup reads ix and ix + 1, so position -1 still touches the first mask pixel.
      // Beyond these limits both neighbours lie outside and alpha would be zero.
      if (ix < -1 || ix > s - 1 || iy < -1 || iy > s - 1) continue;
      // The mask is sampled linearly in each mode; only the colour kernel changes.
      const auto mx = refWeights(2, fx), my = refWeights(2, fy);
      auto mk = [&](int xx, int yy) { return xx < 0 || yy < 0 || xx >= s || yy >= s ? 0.0f : float(f.mask[yy * s + xx]); };
      const float m = (mx[0] * mk(ix, iy) + mx[1] * mk(ix + 1, iy)) * my[0] +
                      (mx[0] * mk(ix, iy + 1) + mx[1] * mk(ix + 1, iy + 1)) * my[1];
      const float alpha = float(int(std::nearbyint(m))) / 255.0f;
      if (alpha <= 0) continue;
      const auto wx = refWeights(mode, fx), wy = refWeights(mode, fy);
      for (int c = 0; c < 3; ++c) {
        float colour = 0.0f;
        for (int r = 0; r < taps; ++r) {
          const int sy = iy - back + r;
          // The remaining weights are not rescaled after a tap is dropped, so the colour fades
          // towards the crop's border.
          if (sy < 0 || sy >= s) continue;
          // Lanczos rows sum their even and odd taps in two chains; the short kernels in one.
          float chain[2] = {0.0f, 0.0f};
          for (int j = 0; j < taps; ++j) {
            const int sx = ix - back + j;
            if (sx >= 0 && sx < s) chain[mode == 0 ? j % 2 : 0] += wx[j] * planes[c][sy * s + sx];
          }
          colour += wy[r] * (chain[0] + chain[1]);
        }
        uint8_t& px = out[(size_t(y) * f.width + x) * 3 + c];
        const float v = alpha * colour + (1.0f - alpha) * float(px);
        // The conversion cuts off the fraction, so 200.9 is stored as 200.
        px = v < 0 ? 0 : v > 255 ? 255 : uint8_t(v);
      }
    }
  return out;
}

// ---------------------------------------------------------------- helpers
using zu::testcommon::EnvGuard;

// Counts differing bytes; b must be at least as long as a.
int mismatches(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// Rotated, scaled transforms; the second runs off the right and bottom edges of the frame.
const float kRotated[6] = {1.25f, -0.41f, 22.3f, 0.41f, 1.25f, 3.7f};
const float kOffEdge[6] = {1.1f, 0.2f, 55.6f, -0.15f, 0.95f, 38.2f};
const float kShrunk[6] = {0.61f, 0.05f, 10.0f, -0.07f, 0.66f, 12.4f};

// ---------------------------------------------------------------- tests
struct ModeCase {
  const char* fast;
  int mode;
};
// GoogleTest finds this by its name and argument type and uses it to describe the parameter in its
// messages.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "ZU_PASTE_FAST=" << (c.fast ? c.fast : "(unset)") << " mode " << c.mode;
}

class PasteModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PasteModes, MatchesScalarReferenceByteForByte) {
  // The guard is set before Paste is built and lives until the test ends, so construction and
  // compositing see the same value.
  EnvGuard env("ZU_PASTE_FAST", GetParam().fast);
  for (const float* M : {kRotated, kOffEdge, kShrunk}) {
    // composite writes into the frame, so each transform starts from a new fixture.
    Fixture f = makeFixture(7);
    zu::Paste paste(f.mask, f.side, f.unsharp);
    ASSERT_EQ(paste.mode(), GetParam().mode);
    // The reference must run before composite, because it starts from the still unpasted frame.
    const auto expected = referencePaste(f, GetParam().mode, 255.0f, M, f.unsharp.ksize);
    ASSERT_GT(mismatches(expected, f.frame), 100) << "the transform must actually paste something";
    paste.composite(f.crop.data(), 255.0f, M, f.frame.data(), f.width, f.height);
    EXPECT_EQ(mismatches(f.frame, expected), 0);
  }
}

// Values other than 1 and 2, including out-of-range numbers and text, must select mode 0.
INSTANTIATE_TEST_SUITE_P(All, PasteModes,
                         ::testing::Values(ModeCase{"0", 0}, ModeCase{"1", 1}, ModeCase{"2", 2}, ModeCase{"3", 0},
                                           ModeCase{"-1", 0}, ModeCase{"abc", 0}));

// Runs the paste once for each Highway target this CPU supports and the build contains, and holds
// each to one scalar result. The reference uses mode 0, so the test relies on that being the mode
// in force.
TEST(PasteLanczos, EveryCompiledTargetGivesTheSameBytes) {
  Fixture base = makeFixture(11);
  const auto expected = referencePaste(base, 0, 255.0f, kRotated, base.unsharp.ksize);
  const auto targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    Fixture f = base;
    zu::Paste paste(f.mask, f.side, f.unsharp);
    paste.composite(f.crop.data(), 255.0f, kRotated, f.frame.data(), f.width, f.height);
    // A non-fatal check lets the loop go on, so the other targets are still tried and the override
    // below is still lifted.
    EXPECT_EQ(mismatches(f.frame, expected), 0) << hwy::TargetName(target);
  }
  // Zero ends the override, so later tests in this process use the normally detected targets
  // again.
  hwy::SetSupportedTargetsForTest(0);
}

// The first matrix has determinant 1 * 1 - 2 * 0.5 = 0. The next two put the crop's box wholly
// outside the 80 by 60 frame, and the last has offsets of 3e9, beyond the range of a 32-bit int.
TEST(Paste, LeavesFrameUntouchedForSingularOrOffFrameTransforms) {
  const float singular[6] = {1.0f, 2.0f, 10.0f, 0.5f, 1.0f, 10.0f};
  const float farRight[6] = {1.0f, 0.0f, 500.0f, 0.0f, 1.0f, 0.0f};
  const float farAbove[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -200.0f};
  const float huge[6] = {1.0f, 0.0f, 3e9f, 0.0f, 1.0f, -3e9f};
  for (const float* M : {singular, farRight, farAbove, huge}) {
    Fixture f = makeFixture(3);
    const auto before = f.frame;
    zu::Paste paste(f.mask, f.side, f.unsharp);
    paste.composite(f.crop.data(), 255.0f, M, f.frame.data(), f.width, f.height);
    EXPECT_EQ(f.frame, before);
  }
}

TEST(Paste, ZeroMaskLeavesFrameUntouched) {
  Fixture f = makeFixture(5);
  std::fill(f.mask.begin(), f.mask.end(), 0);
  const auto before = f.frame;
  zu::Paste paste(f.mask, f.side, f.unsharp);
  paste.composite(f.crop.data(), 255.0f, kRotated, f.frame.data(), f.width, f.height);
  EXPECT_EQ(f.frame, before);
}

TEST(Paste, IntegerShiftWithFullMaskCopiesCropAndTruncates) {
  // ksize 1 and amount 0 make the unsharp pass the identity; phase 0 puts all weight on one tap.
  Fixture f = makeFixture(9);
  f.unsharp = {0.0f, 1.0f, 1};
  std::fill(f.mask.begin(), f.mask.end(), 255);
  const int n = f.side * f.side;
  // The crop already holds pixel values here, so composite is called with scale 1. The .9 fraction
  // tells truncation from rounding: 199.9 must become 199.
  for (int i = 0; i < 3 * n; ++i) f.crop[i] = float(i % 200) + 0.9f;
  f.crop[0] = 254.9f;
  const float shift[6] = {1.0f, 0.0f, 7.0f, 0.0f, 1.0f, 4.0f};
  zu::Paste paste(f.mask, f.side, f.unsharp);
  paste.composite(f.crop.data(), 1.0f, shift, f.frame.data(), f.width, f.height);
  for (int y = 0; y < f.side; ++y)
    for (int x = 0; x < f.side; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(f.frame[((y + 4) * f.width + x + 7) * 3 + c], uint8_t(f.crop[c * n + y * f.side + x]))
            << x << "," << y << "," << c;
  // The crop's first value lands at x 7, y 4; its 254.9 must become 254 and not 255.
  EXPECT_EQ(f.frame[(4 * f.width + 7) * 3], 254);
}

// The environment may only shrink the kernel: 3 replaces 7, but 5 does not replace 3. An even
// number, 1 and text are ignored, and the manifest's value stays.
TEST(Paste, KsizeOverrideOnlyWhenValidAndNotLarger) {
  struct Case { const char* value; int manifest; int effective; };
  const Case cases[] = {{"5", 3, 3}, {"3", 7, 3}, {"4", 7, 7}, {"1", 7, 7}, {"x", 7, 7}, {"7", 7, 7}};
  for (const Case& c : cases) {
    EnvGuard env("ZU_PASTE_KSIZE", c.value);
    Fixture f = makeFixture(1);
    zu::Paste paste(f.mask, f.side, zu::Unsharp{0.5f, 2.0f, c.manifest});
    EXPECT_EQ(paste.ksize(), c.effective) << c.value;
  }
  // The override changes the pixels exactly as a manifest ksize of 3 (same sigma) would.
  EnvGuard env("ZU_PASTE_KSIZE", "3");
  Fixture f = makeFixture(4);
  // The fixture keeps its ksize of 5; only the reference is told 3, so equal bytes show that the
  // override reached the blur.
  const auto expected = referencePaste(f, 0, 255.0f, kRotated, 3);
  zu::Paste paste(f.mask, f.side, f.unsharp);
  paste.composite(f.crop.data(), 255.0f, kRotated, f.frame.data(), f.width, f.height);
  EXPECT_EQ(mismatches(f.frame, expected), 0);
}

// Each row must be refused by the constructor with a std::runtime_error. The ksize limit is 2 *
// side - 1, which is 511 for side 256 and 63 for side 32.
TEST(Paste, RefusesBadConstruction) {
  struct Case { int side; size_t maskSize; zu::Unsharp unsharp; const char* message; };
  const Case cases[] = {
      {32, 32 * 32 - 1, {1.0f, 2.0f, 13}, "paste: mask size"},
      {32, 32 * 32, {1.0f, 2.0f, 12}, "paste: ksize must be odd"},
      {32, 32 * 32, {1.0f, 0.0f, 13}, "paste: unsharp sigma must be a non-zero finite number"},
      {32, 32 * 32, {1.0f, NAN, 13}, "paste: unsharp sigma must be a non-zero finite number"},
      {32, 32 * 32, {1.0f, 2.0f, -3}, "paste: ksize must be positive"},
      // A kernel wider than the mirrored crop once read before the padded plane.
      {256, 256 * 256, {1.0f, 2.0f, 8193}, "paste: unsharp ksize=8193 is larger than the crop allows (at most 511"},
      {32, 32 * 32, {1.0f, 2.0f, 65}, "paste: unsharp ksize=65 is larger than the crop allows (at most 63"},
      {32, 32 * 32, {1.0f, 2.0f, 2147483647}, "paste: unsharp ksize=2147483647 is larger than the crop allows"},
  };
  for (const Case& c : cases) {
    try {
      zu::Paste paste(std::vector<uint8_t>(c.maskSize, 255), c.side, c.unsharp);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 matches only at the start, so each message is compared as a prefix
      // and may go on with more detail.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(Paste, WidestAcceptedKsizeMirrorsInsideTheCrop) {
  // ksize = 2 * side - 1 pads a whole crop width on each side; every padded pixel must come
  // from the crop (the reference mirrors the same way).
  Fixture f = makeFixture(11);
  // For side 32 this is 63, with 31 pixels of padding: index -31 mirrors to 31 and index 62 to 0,
  // the farthest that one reflection can reach.
  f.unsharp.ksize = 2 * f.side - 1;
  const auto expected = referencePaste(f, 0, 255.0f, kRotated, f.unsharp.ksize);
  zu::Paste paste(f.mask, f.side, f.unsharp);
  paste.composite(f.crop.data(), 255.0f, kRotated, f.frame.data(), f.width, f.height);
  EXPECT_EQ(mismatches(f.frame, expected), 0);
}

// A side of 1025 passes construction and is refused only by composite. The frame is filled with 9
// so that a write before the refusal would show.
TEST(Paste, RefusesSideAboveLimitBeforeWriting) {
  const int side = 1025;
  zu::Paste paste(std::vector<uint8_t>(size_t(side) * side, 255), side, zu::Unsharp{1.0f, 2.0f, 3});
  std::vector<float> crop(size_t(3) * side * side, 0.5f);
  std::vector<uint8_t> frame(64 * 64 * 3, 9);
  const float M[6] = {1, 0, 0, 0, 1, 0};
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          paste.composite(crop.data(), 255.0f, M, frame.data(), 64, 64);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "paste: side > 1024");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(frame, std::vector<uint8_t>(64 * 64 * 3, 9));
}

// Converting a NaN float to an integer is undefined in C++, so the result must be settled before
// the cast. The full mask gives alpha 1, which leaves nothing of the old pixel to hide a wrong
// value.
TEST(Paste, NanCropValuesBecomeZeroNotUndefined) {
  Fixture f = makeFixture(2);
  f.unsharp = {0.0f, 1.0f, 1};
  std::fill(f.mask.begin(), f.mask.end(), 255);
  std::fill(f.crop.begin(), f.crop.end(), NAN);
  const float shift[6] = {1.0f, 0.0f, 7.0f, 0.0f, 1.0f, 4.0f};
  zu::Paste paste(f.mask, f.side, f.unsharp);
  paste.composite(f.crop.data(), 255.0f, shift, f.frame.data(), f.width, f.height);
  // Crop pixel 10, 10 lands at x 17, y 14 after the shift, well inside the pasted square.
  EXPECT_EQ(f.frame[((10 + 4) * f.width + 10 + 7) * 3], 0);
}

}  // namespace
