// Director renderer with a lip template: the contour is bound into the compose alpha and the crop
// equals the kit graph recomposed by hand with min(alpha, contour mask); the logged roads, the
// canvas refusals and the padding of lip slices in batch graphs.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/zu_bundle.h"
#include "common/read_file.h"
#include "common/write_file.h"
#include "base/zu_simd.h"
#include "render/test_renderer_kit.h"
#include "render/zu_renderer.h"
#include "zezezod/zu_lip_contour.h"

namespace {

using zu::testcommon::writeFile;

// Checks that a bundle's lip template cuts the compose alpha to the mouth contour. ComposeProbe
// runs the kit graph with its alpha, face and skip terms exposed, contourMask rasterises the
// contour for the same driven keypoints, and compare blends them by hand and measures the
// renderer's crop against the result. Further tests check that the masks really differ between
// mouths, that batch padding repeats the last mask, and that the log or the exception says why a
// contour was not bound. Tests that alter a bundle copy it first and load it only after the
// change.
constexpr int kCrop = 64;
constexpr size_t kPlane = size_t(kCrop) * kCrop;
constexpr size_t kItem = 3 * kPlane;

// The arguments are part of the kit's key, so adding --lip-template gives this kit its own
// directory, apart from the kits without a template.
const std::string& lipKit() {
  static const std::string dir = zu::test::sharedKit(
      "--nt 6 --crop 64 --width 160 --height 120 --frames 12 --batches 1,3 --featsynth --refusals --lip-template");
  return dir;
}

using zu::test::Loaded;

// The log is kept next to the renderer because the choice between contour and ellipse is announced
// only during construction.
struct Built {
  std::unique_ptr<zu::Renderer> renderer;
  std::string log;
};

Built build(const Loaded& b, const std::string& model) {
  Built out;
  testing::internal::CaptureStderr();
  try {
    out.renderer = std::make_unique<zu::Renderer>(b.manifest, *b.identity, model, 1, "");
  } catch (...) {
    // Shows the log of a failed construction and ends the capture, so that a later test can start
    // its own.
    std::fprintf(stderr, "%s", testing::internal::GetCapturedStderr().c_str());
    throw;
  }
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

// Returns the constructor's exception text, or an empty string when the renderer was accepted.
// Comparing the result with a full message therefore also fails on acceptance.
std::string refusalOf(const Loaded& b, const std::string& model) {
  testing::internal::CaptureStderr();
  std::string message;
  try {
    zu::Renderer r(b.manifest, *b.identity, model, 1, "");
  } catch (const std::exception& e) {
    message = e.what();
  }
  testing::internal::GetCapturedStderr();
  return message;
}

// The unedited kit graph run in ONNX Runtime with its compose inputs exposed (compose_probe.py):
// per batch item the graph's own rgb, and the alpha, face and skip terms it was composed from.
class ComposeProbe {
 public:
  // Keeps a reference to b, so the bundle must outlive the probe. The python script writes the
  // extended graph into the probe's own temporary directory and leaves the kit's file as it is.
  ComposeProbe(const Loaded& b, const std::string& model) : b_(b), dir_("renderer_lip_probe") {
    const std::string out = dir_.path() + "/probe.onnx";
    const std::string cmd = std::string(ZU_PYTHON) + " " + ZU_TEST_SOURCE_DIR + "/tests/render/fixtures/compose_probe.py " +
                            b.manifest.dir + "/model_" + model + ".onnx " + out;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("compose_probe failed: " + cmd);
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "zu-test-lip");
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    session_ = std::make_unique<Ort::Session>(env, out.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < session_->GetInputCount(); ++i) {
      // The returned name is owned by a temporary and freed at the end of this statement, so it is
      // stored as a std::string.
      inputs_.push_back(session_->GetInputNameAllocated(i, alloc).get());
      // Graphs name this input in one of two ways. Its first dimension fixes how many items run()
      // must fill.
      if (inputs_.back() == "pooled64" || inputs_.back() == "pooled")
        batch_ = int(session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape()[0]);
    }
    for (size_t i = 0; i < session_->GetOutputCount(); ++i) outputs_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
  }

  struct Result {
    std::vector<float> rgb, alpha, face, skip;  // alpha is one C x C plane shared by every item
  };

  // Items (si[k], drive row d[k]); padding items repeat the last.
  Result run(const std::vector<int>& si, const std::vector<int>& d) {
    const int64_t B = batch_;
    // Buffers are prepared for every input a kit graph may have, whether this one uses it or not;
    // the names decide below which of them become tensors.
    std::vector<float> pooled(size_t(B) * 65536), prior(size_t(B) * kItem), fs(size_t(B) * 262144), kd(size_t(B) * 63),
        ks(size_t(B) * 63);
    for (int64_t i = 0; i < B; ++i) {
      // Repeats the last item once the list runs out: with batch 3 and two items, the indices are
      // 0, 1, 1.
      const size_t k = std::min<size_t>(size_t(i), si.size() - 1);
      zu::halfToFloat(b_.identity->pooled64(si[k]), pooled.data() + size_t(i) * 65536, 65536);
      // A bundle may carry only one of the two priors, so each is read only when present.
      if (b_.identity->hasP()) zu::halfToFloat(b_.identity->P(si[k]), prior.data() + size_t(i) * kItem, kItem);
      if (b_.identity->hasFsRed()) zu::halfToFloat(b_.identity->fsRed(si[k]), fs.data() + size_t(i) * 262144, 262144);
      std::copy_n(b_.xd(d[k]), 63, kd.data() + i * 63);
      std::copy_n(b_.xs(d[k]), 63, ks.data() + i * 63);
    }
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Wraps the vector without copying it, so the buffers above must stay in place until Run has
    // finished. The shape is needed only during this call.
    auto tensor = [&](std::vector<float>& v, std::vector<int64_t> shape) {
      return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), shape.data(), shape.size());
    };
    std::vector<Ort::Value> in;
    std::vector<const char*> names;
    // Tensors are pushed in the session's own input order, which keeps names and values aligned.
    // An unknown name throws, because skipping it would leave the graph without an input.
    for (const std::string& n : inputs_) {
      if (n == "pooled64" || n == "pooled") in.push_back(tensor(pooled, {B, 64, 32, 32}));
      else if (n == "P_rgb") in.push_back(tensor(prior, {B, 3, kCrop, kCrop}));
      else if (n == "fs_red") in.push_back(tensor(fs, {B, 64, 64, 64}));
      else if (n == "kp_driving" || n == "kd") in.push_back(tensor(kd, {B, 21, 3}));
      else if (n == "kp_source" || n == "ks") in.push_back(tensor(ks, {B, 21, 3}));
      else throw std::runtime_error("probe: unexpected input " + n);
      names.push_back(n.c_str());
    }
    std::vector<const char*> outNames;
    for (const std::string& n : outputs_) outNames.push_back(n.c_str());
    auto out = session_->Run(Ort::RunOptions{nullptr}, names.data(), in.data(), in.size(), outNames.data(), outNames.size());
    auto take = [&](int k) {
      const size_t n = out[size_t(k)].GetTensorTypeAndShapeInfo().GetElementCount();
      const float* p = out[size_t(k)].GetTensorData<float>();
      return std::vector<float>(p, p + n);
    };
    // The outputs are taken by position, so the probe graph must list rgb, alpha, face and skip in
    // this order.
    Result r{take(0), take(1), take(2), take(3)};
    // compare() indexes alpha by pixel alone and uses the same plane for each batch item. An alpha
    // with one plane per item would be read wrongly, so it is rejected here.
    if (r.alpha.size() != kPlane) throw std::runtime_error("probe: the compose alpha is not one C x C plane");
    return r;
  }

 private:
  const Loaded& b_;
  zu::test::TempDir dir_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> inputs_, outputs_;
  int batch_ = 0;
};

// The contour mask of driven keypoints kd, rasterised independently of the renderer.
std::vector<float> contourMask(const Loaded& b, const float* kd) {
  // The contour is scaled for kCrop, and kd must point to the 63 floats of one drive row. Passing
  // the row that the renderer was given is what makes the two comparable.
  const auto lc = zu::tessera::LipContour::fromTemplateJson(b.manifest.lipTemplate, kCrop);
  std::vector<float> m(kPlane);
  lc.contourF32Canvas(kd, m.data());
  return m;
}

// How item `item` of the renderer's output compares with the hand recomposition.
struct Comparison {
  float maxDiff = 0;          // against min(alpha, mask) * face + (1 - min) * skip
  int cutPixels = 0;          // alpha > 0.5, mask 0 and face and skip apart: the contour must show
  int cutDiffering = 0;       // ... of which the crop differs from the graph's own rgb
  int keptPixels = 0;         // mask >= alpha: the crop must equal the graph's own rgb
  float keptMaxDiff = 0;
};

Comparison compare(const float* out, const ComposeProbe::Result& p, const std::vector<float>& mask, int item) {
  Comparison c;
  const size_t base = size_t(item) * kItem;
  for (size_t q = 0; q < kPlane; ++q) {
    // The smaller of the two wins. With alpha 0.8 and mask 0.3 the blend is 0.3 x face + 0.7 x
    // skip; with mask 1 the graph's own alpha stays.
    const float a = p.alpha[q], m = mask[q], am = std::min(a, m);
    for (int ch = 0; ch < 3; ++ch) {
      // Data is planar: item, then channel, then pixel. Item 1, channel 2, pixel 5 lies at 12288 +
      // 8192 + 5 = 20485. The counters below therefore go up once per channel, up to three times
      // per pixel.
      const size_t k = base + size_t(ch) * kPlane + q;
      const float expected = am * p.face[k] + (1.0f - am) * p.skip[k];
      c.maxDiff = std::max(c.maxDiff, std::fabs(out[k] - expected));
      if (m >= a) {
        // Here min(alpha, mask) is alpha itself, so binding the contour must leave the graph's
        // result as it was. This includes pixels where both are 0.
        ++c.keptPixels;
        c.keptMaxDiff = std::max(c.keptMaxDiff, std::fabs(out[k] - p.rgb[k]));
      } else if (a > 0.5f && m == 0.0f && std::fabs(p.face[k] - p.skip[k]) > 0.05f) {
        ++c.cutPixels;
        // With the mask at 0 the crop should be pure skip, while the graph's rgb still contains
        // alpha x face. The two then differ by more than 0.5 x 0.05 = 0.025, well above the 0.01
        // needed to count, so every such value is expected to differ.
        c.cutDiffering += std::fabs(out[k] - p.rgb[k]) > 0.01f;
      }
    }
  }
  return c;
}

// A format string: %s takes the model name. The vertex count and feather width are part of the
// expected text, so a changed template or default shows up here.
const char* kBoundLine =
    "[zu] compose alpha: LIP CONTOUR (%s) — Min(a, lip_delivery) bound at load, 16 verts, feather 2.0 px; the graph's "
    "ellipse is not reachable in this session\n";

// The text is cut at 511 characters, which leaves ample room for the bound line with a model name.
std::string lineFor(const char* format, const std::string& key) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, key.c_str());
  return buf;
}

// ----------------------------------------------------------------------------- bound roads
struct LipRoad {
  const char* name;
  const char* model;
  // Expected value of coneHoisted(): the contour must work both with the source cone in its own
  // session and with it left in the graph.
  bool hoisted;
  std::vector<std::vector<std::pair<int, int>>> calls;  // per call: (source frame, drive row) items
};
void PrintTo(const LipRoad& road, std::ostream* os) { *os << road.name; }

class RendererLipBound : public ::testing::TestWithParam<LipRoad> {};

TEST_P(RendererLipBound, CropIsTheComposeWithAlphaCutToTheContour) {
  const LipRoad& road = GetParam();
  Loaded b(lipKit());
  // Without a template the renderer would take the ellipse road, and the failures below would
  // point at the wrong cause.
  ASSERT_FALSE(b.manifest.lipTemplate.empty());
  Built built = build(b, road.model);
  zu::Renderer& r = *built.renderer;
  EXPECT_NE(built.log.find(lineFor(kBoundLine, road.model)), std::string::npos) << built.log;
  EXPECT_EQ(built.log.find("ELLIPSE"), std::string::npos) << built.log;
  EXPECT_EQ(r.coneHoisted(), road.hoisted) << built.log;

  // One probe serves all calls of a road, so the script and the session setup run once.
  ComposeProbe probe(b, road.model);
  for (const auto& call : road.calls) {
    std::vector<int> si, d;
    std::vector<float> ks, kd;
    // Splits each pair into the parallel lists that render() and the probe take; source frame and
    // drive row are chosen independently of each other.
    for (const auto& [s, row] : call) {
      si.push_back(s), d.push_back(row);
      ks.insert(ks.end(), b.xs(row), b.xs(row) + 63);
      kd.insert(kd.end(), b.xd(row), b.xd(row) + 63);
    }
    const float* out = r.render(si.data(), ks.data(), kd.data(), int(si.size()));
    const auto p = probe.run(si, d);
    // Runs over the whole batch, not just the items passed in. In the batch-3 call with (3, 3) and
    // (5, 1), item 2 is padding and is checked against source 5 and drive row 1.
    for (int i = 0; i < r.batch(); ++i) {
      const int k = std::min<int>(i, int(si.size()) - 1);
      const Comparison c = compare(out, p, contourMask(b, b.xd(d[size_t(k)])), i);
      const std::string where = "item " + std::to_string(i) + " (si " + std::to_string(si[size_t(k)]) + ", drive row " +
                                std::to_string(d[size_t(k)]) + ")";
      EXPECT_LT(c.maxDiff, 1e-4f) << where;
      // The cut is real: the ellipse covers many pixels the contour removes, and the crop shows it there.
      EXPECT_GT(c.cutPixels, 200) << where;
      // Equality, not a lower bound: a single value where the ellipse still shows through fails
      // the test.
      EXPECT_EQ(c.cutDiffering, c.cutPixels) << where;
      EXPECT_GT(c.keptPixels, 0) << where;
      EXPECT_LT(c.keptMaxDiff, 1e-4f) << where;
    }
  }
}

// The hoisted road ends with source frame 2 under drive row 9 and then row 3. The source part can
// be reused there, but the mask must still change. The batch-3 calls carry three, two and one
// items, so the same session meets each amount of padding.
INSTANTIATE_TEST_SUITE_P(
    All, RendererLipBound,
    ::testing::Values(
        // Drive row 0 has the mouth closed, row 3 wide open: the contour follows the driven keypoints.
        LipRoad{"hoisted", "render", true, {{{0, 0}}, {{1, 3}}, {{2, 9}}, {{2, 3}}}},
        LipRoad{"batch3", "b3_fp32", false, {{{0, 0}, {1, 3}, {4, 6}}, {{3, 3}, {5, 1}}, {{2, 9}}}},
        // A FeatSynth director with the compose tail is bound and fed lip_delivery too.
        LipRoad{"featsynth_tail", "featsynth_tail", false, {{{0, 0}}, {{3, 3}}}}),
    [](const ::testing::TestParamInfo<LipRoad>& info) { return std::string(info.param.name); });

TEST(RendererLip, ContourFollowsTheDrivenMouth) {
  // The oracle above is only as strong as the masks differ between drive rows.
  Loaded b(lipKit());
  // Drive rows 0 and 3 are the closed and the wide-open mouth that the roads above also use.
  const auto closed = contourMask(b, b.xd(0)), open = contourMask(b, b.xd(3));
  int differ = 0, inside = 0;
  for (size_t q = 0; q < kPlane; ++q) {
    differ += std::fabs(closed[q] - open[q]) > 0.5f;
    // Counts pixels where the mask is exactly 1, so an empty mask cannot pass as a closed mouth.
    inside += closed[q] == 1.0f;
  }
  EXPECT_GT(differ, 20);
  EXPECT_GT(inside, 20);
}

TEST(RendererLip, PaddingItemsRepeatTheLastLipSlice) {
  Loaded b(lipKit());
  Built built = build(b, "b3_fp32");
  zu::Renderer& r = *built.renderer;
  ASSERT_EQ(r.batch(), 3);
  // Three different mouths first, so stale lip slices would show in the padding items after.
  const int si3[] = {0, 0, 0};
  // The source frame is 0 for all three items, so any difference between the crops comes from the
  // drive row.
  std::vector<float> ks, kd;
  for (int row : {0, 3, 5}) {
    ks.insert(ks.end(), b.xs(row), b.xs(row) + 63);
    kd.insert(kd.end(), b.xd(row), b.xd(row) + 63);
  }
  const float* first = r.render(si3, ks.data(), kd.data(), 3);
  float apart = 0;
  // Adds up how far items 1 and 2 are from item 0. This is read before the next render call, which
  // may reuse the output buffer.
  for (size_t k = 0; k < kItem; ++k) apart += std::fabs(first[kItem + k] - first[k]) + std::fabs(first[2 * kItem + k] - first[k]);
  ASSERT_GT(apart, 1.0f) << "the three mouths render alike; the padding check below would prove nothing";
  const int si1 = 0;
  // Only item 0 is given now, with drive row 0. Slices left from the call above would draw the
  // mouths of rows 3 and 5 into items 1 and 2; correct padding repeats row 0 in both, bit for bit.
  const float* out = r.render(&si1, b.xs(0), b.xd(0), 1);
  for (int i = 1; i < 3; ++i)
    for (size_t k = 0; k < kItem; ++k)
      ASSERT_EQ(out[size_t(i) * kItem + k], out[k]) << "padding item " << i << " element " << k;
}

// ----------------------------------------------------------------------------- logged roads
TEST(RendererLip, GraphWithoutComposeTailServesItsOwnOutputAndSaysWhy) {
  Loaded b(lipKit());
  Built built = build(b, "featsynth");
  EXPECT_NE(built.log.find("[zu] !!! lip contour NOT bound to the compose alpha (featsynth): the graph does not carry "
                           "the unified compose tail — this session serves the graph's own ELLIPSE\n"),
            std::string::npos)
      << built.log;
  // The template is present in this bundle, so the bound line must be absent as well: the log may
  // not claim both roads.
  EXPECT_EQ(built.log.find("LIP CONTOUR"), std::string::npos) << built.log;
  const int si = 1;
  // A contour that cannot be bound is a notice, not a refusal, so the session still has to render.
  EXPECT_NO_THROW(built.renderer->render(&si, b.xs(0), b.xd(3), 1));
}

TEST(RendererLip, BundleWithoutTemplateGetsTheEllipseNotice) {
  zu::test::TempDir copy("renderer_lip_none");
  zu::test::copyTree(lipKit(), copy.path());
  // Removed from the private copy before loading, because the manifest takes in the template at
  // load time.
  std::filesystem::remove(copy.path() + "/lip_template.v1.json");
  Loaded b(copy.path());
  ASSERT_TRUE(b.manifest.lipTemplate.empty());
  Built built = build(b, "render");
  EXPECT_NE(built.log.find("[zu] !!! compose alpha: ELLIPSE (render) — this bundle carries no lip_template.v1.json, so "
                           "the director generates the over-covering elliptical region the contour replaces. BACKFILL "
                           "IT: models/velmora-2/tools/carry_lip_template_fleet.py\n"),
            std::string::npos)
      << built.log;
  EXPECT_EQ(built.log.find("LIP CONTOUR"), std::string::npos) << built.log;
  // A missing template and a graph that cannot take one are separate notices, and only the first
  // applies here.
  EXPECT_EQ(built.log.find("NOT bound"), std::string::npos) << built.log;
}

// ----------------------------------------------------------------------------- refusals
TEST(RendererLip, DirectorComposingOnAnotherCanvasIsRefused) {
  // The template fits the bundle here; it is the graph that composes on 128. A contour made for 64
  // would land in the wrong place, so construction must fail with this exact text.
  Loaded b(lipKit());
  EXPECT_EQ(refusalOf(b, "lipcanvas"),
            "Renderer: the director's compose canvas is 128 and this bundle's manifest declares crop 64 — refusing to "
            "bind a lip contour rasterised on the wrong canvas");
}

TEST(RendererLip, TemplateBakedOnAnotherCanvasIsRefused) {
  zu::test::TempDir copy("renderer_lip_canvas");
  zu::test::copyTree(lipKit(), copy.path());
  const std::string path = copy.path() + "/lip_template.v1.json";
  std::string text = zu::testcommon::readFile(path);
  // The search text must match the template's JSON spacing exactly. Only the first occurrence is
  // replaced.
  const std::string from = "\"canvas\": 64", to = "\"canvas\": 128";
  const size_t at = text.find(from);
  // Stops if the text was not found, since the replacement would otherwise start at npos and throw
  // an unrelated error.
  ASSERT_NE(at, std::string::npos) << text;
  writeFile(path, text.replace(at, from.size(), to));
  // The reverse of the case above: the graph and manifest agree on 64, and the edited template
  // alone claims 128.
  Loaded b(copy.path());
  EXPECT_EQ(refusalOf(b, "render"),
            "lip_template.v1.json: was baked on a 128 canvas but this bundle composes on 64 — refusing to deform a "
            "polygon onto a canvas it does not name");
}

}  // namespace
