// Director renderer on bundle-kit bundles: output against ONNX Runtime running the unedited
// graph, every load-time road (rewrites on and off, warp node, hoisted cone, batch padding), the
// graph-contract refusals and the source-cone ring.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/env_guard.h"
#include "bundle/zu_bundle.h"
#include "base/zu_simd.h"
#include "render/test_renderer_kit.h"
#include "render/zu_renderer.h"

namespace {

// Runs the renderer and plain ONNX Runtime on the same bundle data and requires their crops to
// agree within 1e-4. Kits provides the bundles, Loaded opens one, renderDrive feeds the renderer,
// and referenceRun feeds the graph file with the same source frames and drive rows, padded the
// same way. Environment variables are set before a renderer is constructed, and stderr is captured
// around construction because the road taken is checked through the log. Refusal cases go no
// further than the constructor and check the exception text. The closing tests check source
// prediction step by step, then count how often the ring computes on demand.
constexpr int kCrop = 64;
// Both constants repeat the --crop 64 and --nt 6 arguments of the kits below and must change with
// them: kCrop sizes the crop buffers, and kNT makes the ring test play source frames 0 to 5.
constexpr int kNT = 6;

struct Kits {
  // P.f16 + fs_red, batch 1 and 3 graphs, FeatSynth and refusal graphs.
  std::string main = zu::test::sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 12 --batches 1,3 "
                                         "--featsynth --refusals");
  // fs_red.f16 only: no P source for an m4b graph.
  std::string fsOnly = zu::test::sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 12 --prior fs_red");
  // P.f16 only, carrying a FeatSynth graph.
  zu::test::TempDir noFsRed{"renderer_kit_nofs"};
  // The members are initialised before this body runs, so main is a finished kit and noFsRed an
  // existing directory. The graph file is added to the private copy because the shared kits are
  // used by other test processes and must stay as written.
  Kits() {
    zu::test::copyTree(zu::test::sharedKit("--nt 6 --crop 64 --width 160 --height 120 --frames 12"), noFsRed.path());
    std::filesystem::copy_file(main + "/model_featsynth.onnx", noFsRed.path() + "/model_featsynth.onnx");
  }
};

const Kits& kits() {
  // Built on first use and then kept, so a process that runs none of these tests writes no kit.
  // The temporary directory inside it lives until static objects are destroyed at exit.
  static const Kits k;
  return k;
}

using zu::testcommon::EnvGuard;

using zu::test::Loaded;

// ONNX Runtime on the member file as written by the kit, no edits and no custom operators.
std::vector<float> referenceRun(const Loaded& b, const std::string& model, const std::vector<int>& si,
                                const std::vector<int>& d, int batch) {
  // The environment must outlive each session made from it, so it is static, while the session
  // itself is created anew for each call.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "zu-test");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env, (b.manifest.dir + "/model_" + model + ".onnx").c_str(), opts);
  const size_t C2 = size_t(kCrop) * kCrop;
  // Sizes per item: 64 x 32 x 32 = 65536 pooled values, 3 x 64 x 64 = 12288 prior values, and 21
  // keypoints x 3 coordinates = 63 floats.
  std::vector<float> pooled(size_t(batch) * 65536), P(size_t(batch) * 3 * C2), kd(size_t(batch) * 63), ks(size_t(batch) * 63);
  for (int i = 0; i < batch; ++i) {
    // A call with fewer items than the graph's batch repeats its last item. With batch 3 and two
    // items, k runs 0, 1, 1. The renderer's own padding is expected to do the same, so whole
    // batches stay comparable.
    const int k = std::min<int>(i, int(si.size()) - 1);
    zu::halfToFloat(b.identity->pooled64(si[k]), pooled.data() + size_t(i) * 65536, 65536);
    zu::halfToFloat(b.identity->P(si[k]), P.data() + size_t(i) * 3 * C2, 3 * C2);
    std::copy_n(b.drive.xd.data() + d[k] * 63, 63, kd.data() + i * 63);
    std::copy_n(b.drive.xs.data() + d[k] * 63, 63, ks.data() + i * 63);
  }
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t B = batch;
  const std::vector<int64_t> sp{B, 64, 32, 32}, sP{B, 3, kCrop, kCrop}, sk{B, 21, 3};
  std::vector<Ort::Value> in;
  // These tensors wrap the vectors without copying them, so the four buffers must stay alive and
  // unmoved until Run returns.
  in.push_back(Ort::Value::CreateTensor<float>(mem, pooled.data(), pooled.size(), sp.data(), 4));
  in.push_back(Ort::Value::CreateTensor<float>(mem, P.data(), P.size(), sP.data(), 4));
  in.push_back(Ort::Value::CreateTensor<float>(mem, kd.data(), kd.size(), sk.data(), 3));
  in.push_back(Ort::Value::CreateTensor<float>(mem, ks.data(), ks.size(), sk.data(), 3));
  const char* names[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const char* outName[] = {"rgb"};
  auto out = session.Run(Ort::RunOptions{nullptr}, names, in.data(), 4, outName, 1);
  const float* o = out[0].GetTensorData<float>();
  // The output tensor is released when this function returns, so the values are copied out first.
  return std::vector<float>(o, o + size_t(batch) * 3 * C2);
}

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

struct RenderCall {
  std::vector<int> si, d;
};

// Item k pairs source frame c.si[k] with drive row c.d[k]; both lists must have the same length.
// The caller supplies ks and kd so that their storage can be reused from call to call; they are
// cleared here first.
const float* renderDrive(zu::Renderer& r, const Loaded& b, const RenderCall& c, std::vector<float>& ks,
                         std::vector<float>& kd) {
  ks.clear(), kd.clear();
  for (int d : c.d) {
    ks.insert(ks.end(), b.drive.xs.begin() + d * 63, b.drive.xs.begin() + d * 63 + 63);
    kd.insert(kd.end(), b.drive.xd.begin() + d * 63, b.drive.xd.begin() + d * 63 + 63);
  }
  return r.render(c.si.data(), ks.data(), kd.data(), int(c.si.size()));
}

// ----------------------------------------------------------------------------- output roads
struct Road {
  const char* name;
  // Set before the renderer is constructed and held for the whole test, so the variables also
  // apply while it renders.
  std::vector<std::pair<const char*, const char*>> env;
  // Names the member model_<model>.onnx, which both the renderer and the reference session load.
  const char* model;
  std::vector<const char*> expectLog;  // substrings of the construction log
  // The expected value of coneHoisted(), checked separately from the log so that a correct message
  // with the wrong state still fails.
  bool hoisted;
};
// Test listings show the road's name, not the struct's bytes.
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class RendererRoads : public ::testing::TestWithParam<Road> {};

TEST_P(RendererRoads, MatchesUneditedGraphInOrt) {
  const Road& road = GetParam();
  // EnvGuard objects are kept behind pointers in a vector so that a variable number of them can
  // live until the test ends. They come before Loaded and the renderer because the roads are
  // chosen at load time.
  std::vector<std::unique_ptr<EnvGuard>> env;
  for (auto& kv : road.env) env.push_back(std::make_unique<EnvGuard>(kv.first, kv.second));
  Loaded b(kits().main);
  testing::internal::CaptureStderr();
  std::unique_ptr<zu::Renderer> r;
  try {
    r = std::make_unique<zu::Renderer>(b.manifest, *b.identity, road.model, 1, "");
  } catch (...) {
    // Ending the capture here does two things: the construction log becomes visible next to the
    // failure, and the next test can start a capture, since GoogleTest allows only one at a time.
    std::fprintf(stderr, "%s", testing::internal::GetCapturedStderr().c_str());
    throw;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* s : road.expectLog) EXPECT_NE(log.find(s), std::string::npos) << "missing '" << s << "' in\n" << log;
  EXPECT_EQ(r->coneHoisted(), road.hoisted) << log;
  EXPECT_STREQ(r->ep(), "cpu");
  EXPECT_STREQ(r->backend(), "ort");

  const size_t item = size_t(3) * kCrop * kCrop;
  std::vector<float> ks, kd;
  // The source frame changes with each call, so output left over from an earlier call would not
  // match the reference. The last entry has two items: source 2 with drive row 2, and source 4
  // with row 7.
  const RenderCall calls[] = {{{0}, {0}}, {{3}, {4}}, {{5}, {9}}, {{2, 4}, {2, 7}}};
  for (const RenderCall& c : calls) {
    // Batch-1 roads skip the two-item call. The batch-3 road runs all four, so it sees both one
    // and two padding items.
    if (int(c.si.size()) > r->batch()) continue;
    const float* out = renderDrive(*r, b, c, ks, kd);
    const auto ref = referenceRun(b, road.model, c.si, c.d, r->batch());
    // Real items are held to a tolerance because the rewritten graph may round differently.
    // Padding is compared with the renderer's own last item instead, and there the match must be
    // exact.
    for (size_t i = 0; i < c.si.size(); ++i)
      EXPECT_LT(maxAbsDiff(out + i * item, ref.data() + i * item, item), 1e-4f) << "si " << c.si[i];
    // Padding items repeat the last real item.
    for (int i = int(c.si.size()); i < r->batch(); ++i)
      EXPECT_EQ(maxAbsDiff(out + size_t(i) * item, out + (c.si.size() - 1) * item, item), 0.0f);
  }
}

// These are fragments, not whole lines: the ones ending in an open bracket leave the rest of the
// message, which differs between graphs, unchecked.
const char* kGsLine = "[zu] std GridSample -> com.zu.director::GridSampleFast load-time rewrite: 1 node(s) (";
const char* kBlendLine = "[zu] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (";
const char* kCubicLine = "[zu] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (";
const char* kHoistLine = "[zu] source-cone hoist: '/cone/planes_out' [1,12,64,64] leaves the per-frame graph";
const char* kEllipseLine = "[zu] !!! compose alpha: ELLIPSE (render) — this bundle carries no lip_template.v1.json";

// Each road changes one condition and expects the log and the hoist state to follow. Turning off
// the rewrite or the fast kernel keeps the hoist; the warp node and the batch-3 graph each rule it
// out. Whatever the road, the pixels must still match the same unedited graph.
INSTANTIATE_TEST_SUITE_P(
    All, RendererRoads,
    ::testing::Values(
        Road{"default", {}, "render", {kGsLine, kBlendLine, kCubicLine, kHoistLine, kEllipseLine, "[zu] director ep=cpu (ORT CPU EP)"}, true},
        Road{"rewrite_off", {{"ZU_GS_REWRITE", "0"}}, "render",
             {"[zu] ZU_GS_REWRITE=0: load-time std GridSample -> com.zu.director::GridSampleFast rewrite DISABLED (render)", kHoistLine},
             true},
        Road{"gs_fast_off", {{"ZU_GS_FAST", "0"}}, "render", {kBlendLine, kCubicLine, kHoistLine}, true},
        Road{"warp_node", {{"ZU_WARP_NODE", "1"}}, "render",
             {"[zu] director warp -> com.zu.director::WarpDirector (",
              "[zu] source-cone hoist SKIPPED (render): the warp node subsumes the cone — there is nothing left to hoist"},
             false},
        Road{"batch3", {}, "b3_fp32", {kGsLine, "[zu] source-cone hoist NOT applied (b3_fp32): batch-1 lever; this graph declares batch 3"},
             false}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Guards against a renderer that ignores kp_driving: a constant output would pass any check that
// looks only at shapes or stability.
TEST(Renderer, DrivenKeypointsReallyMoveTheFace) {
  Loaded b(kits().main);
  testing::internal::CaptureStderr();
  zu::Renderer r(b.manifest, *b.identity, "render", 1, "");
  testing::internal::GetCapturedStderr();
  const size_t item = size_t(3) * kCrop * kCrop;
  const int si = 0;
  // The source keypoints of drive row 0, passed as both source and driven keypoints, give a crop
  // without motion to compare against.
  std::vector<float> still(b.drive.xs.begin(), b.drive.xs.begin() + 63);
  const std::vector<float> rest(r.render(&si, still.data(), still.data(), 1), r.render(&si, still.data(), still.data(), 1) + item);
  // Drive frame 3 has the mouth wide open.
  std::vector<float> open(b.drive.xd.begin() + 3 * 63, b.drive.xd.begin() + 4 * 63);
  const float* moved = r.render(&si, still.data(), open.data(), 1);
  int changed = 0;
  // This counts channel values, not pixels: a crop has 12288 of them, and more than 100 must move
  // by over 0.05. A pixel that changes in all three channels counts three times.
  for (size_t i = 0; i < item; ++i) changed += std::fabs(moved[i] - rest[i]) > 0.05f;
  EXPECT_GT(changed, 100);
}

// ----------------------------------------------------------------------------- refusals
struct Refusal {
  const char* name;
  // A function rather than a path, because the parameter list is built during static
  // initialisation. The kit is then written only when a case runs.
  std::string (*bundle)();
  const char* model;
  const char* ep;
  std::vector<std::pair<const char*, const char*>> env;
  // Fragments that must all appear in the exception text; those in absent must not appear. Paths
  // differ between machines, so messages are matched around them.
  std::vector<const char*> contains;
  std::vector<const char*> absent;
};
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RendererRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(RendererRefusals, RefusesAtLoad) {
  const Refusal& c = GetParam();
  std::vector<std::unique_ptr<EnvGuard>> env;
  for (auto& kv : c.env) env.push_back(std::make_unique<EnvGuard>(kv.first, kv.second));
  // Loading stays outside the try block, so a bundle that cannot be opened fails the test and is
  // not mistaken for a refusal by the renderer.
  Loaded b(c.bundle());
  testing::internal::CaptureStderr();
  std::string message;
  try {
    zu::Renderer r(b.manifest, *b.identity, c.model, 1, c.ep);
  } catch (const std::exception& e) {
    message = e.what();
  }
  testing::internal::GetCapturedStderr();
  // An empty message means the constructor succeeded. The assertion stops here because the
  // fragment checks would then only add noise.
  ASSERT_FALSE(message.empty()) << "accepted";
  for (const char* s : c.contains) EXPECT_NE(message.find(s), std::string::npos) << message;
  for (const char* s : c.absent) EXPECT_EQ(message.find(s), std::string::npos) << message;
}

// Plain functions, so that their addresses can be stored in Refusal::bundle without touching the
// kits.
std::string mainKit() { return kits().main; }
std::string fsOnlyKit() { return kits().fsOnly; }
std::string noFsRedKit() { return kits().noFsRed.path(); }

// The two keypoint cases work as a pair: 22 rows must bring up the recipe_v4 explanation, while 20
// rows must be refused without it. The last two cases use bundles that lack the one member their
// graph needs, so the same graphs load elsewhere but not here.
INSTANTIATE_TEST_SUITE_P(
    All, RendererRefusals,
    ::testing::Values(
        Refusal{"kp22", mainKit, "kp22", "", {},
                {"Renderer: HOST KEYPOINT CONTRACT MISMATCH on ", "/model_kp22.onnx — the graph declares kp_driving with 22 keypoint rows, and this renderer feeds 21 (zu::kHostKpRows, zu/zu.h). That is the recipe_v4",
                 "REFUSING AT LOAD"},
                {}},
        Refusal{"kp20", mainKit, "kp20", "", {}, {"declares kp_driving with 20 keypoint rows", "REFUSING AT LOAD"}, {"recipe_v4"}},
        Refusal{"dynamic_batch", mainKit, "dynbatch", "", {}, {"pooled64 input not found / bad shape"}, {}},
        Refusal{"baked_with_gs_fast_off", mainKit, "baked", "", {{"ZU_GS_FAST", "0"}},
                {"Renderer: ZU_GS_FAST=0 (or DORAMUND_VELMORA2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but ",
                 "/model_baked.onnx has com.zu.director::GridSampleFast BAKED INTO THE GRAPH."},
                {}},
        Refusal{"xnnpack", mainKit, "render", "xnnpack", {},
                {"Renderer: ep 'xnnpack' is REFUSED. This renderer rewrites its graph to Doramund custom-domain nodes (com.zu.director::GridSampleFast, and com.zu.director::WarpDirector",
                 "Use the default ep (\"\", the ORT CPU EP)"},
                {}},
        Refusal{"unknown_ep", mainKit, "render", "cuda", {}, {"Renderer: unknown ep 'cuda'"}, {}},
        Refusal{"missing_member", mainKit, "nosuch", "", {}, {"Renderer: cannot open ", "/model_nosuch.onnx"}, {}},
        Refusal{"featsynth_without_fs_red", noFsRedKit, "featsynth", "", {}, {"FeatSynth graph but bundle lacks fs_red.f16"}, {}},
        Refusal{"m4b_without_prior", fsOnlyKit, "render", "", {},
                {"m4b graph (P_rgb input) but this bundle carries no warp prior"}, {}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(Renderer, FeatSynthGraphRenders) {
  Loaded b(kits().main);
  testing::internal::CaptureStderr();
  zu::Renderer r(b.manifest, *b.identity, "featsynth", 1, "");
  testing::internal::GetCapturedStderr();
  // The hoist does not apply to this graph, so the ring plays no part in this test.
  EXPECT_FALSE(r.coneHoisted());
  const int si = 2;
  const float* out = r.render(&si, b.drive.xs.data(), b.drive.xs.data(), 1);
  // Still keypoints: the output is the first three fs_red planes upsampled, so it carries the face.
  std::vector<float> fs(262144);
  // fs_red holds 64 planes of 64 x 64, which makes 262144 values; only the first plane is read
  // below.
  zu::halfToFloat(b.identity->fsRed(si), fs.data(), fs.size());
  const int y = 40, x = 32;  // a pixel well inside the 64 x 64 crop
  // The crop and the plane are both 64 wide, so one index serves both: 40 x 64 + 32 = 2592, in
  // channel 0 and plane 0.
  EXPECT_NEAR(out[y * kCrop + x], fs[(y / 1) * 64 + x], 0.2f);
  // This renderer has batch 1, so item counts of 2 and 0 lie just outside the accepted range on
  // either side.
  EXPECT_THROW(r.render(&si, b.drive.xs.data(), b.drive.xs.data(), 2), std::runtime_error);
  EXPECT_THROW(r.render(&si, b.drive.xs.data(), b.drive.xs.data(), 0), std::runtime_error);
}

// ----------------------------------------------------------------------------- ep roads
TEST(Renderer, NativeBackendRequestOnAnotherDirectorFallsBackToOrt) {
  Loaded b(kits().main);
  // The first pass asks for the backend through the ep argument, the second through the
  // environment with an empty ep. Both must end in the same refusal and fallback.
  for (int viaEnv = 0; viaEnv < 2; ++viaEnv) {
    std::unique_ptr<EnvGuard> env;
    if (viaEnv) env = std::make_unique<EnvGuard>("ZU_CONV_BACKEND", "neon");
    testing::internal::CaptureStderr();
    zu::Renderer r(b.manifest, *b.identity, "render", 1, viaEnv ? "" : "neon");
    const std::string log = testing::internal::GetCapturedStderr();
    // The backend is built, but the kit's "render" director is not the full m4b network it runs.
    EXPECT_NE(log.find("[zu] NEON backend refused: render is not the fused m4b graph (golden/unified director?); using ORT\n"),
              std::string::npos)
        << log;
    EXPECT_STREQ(r.ep(), "cpu");
  }
}

TEST(Renderer, CoremlSessionFailsAndFallsBackToCpu) {
  Loaded b(kits().main);
  EnvGuard env("ZU_CONV_BACKEND", "neon");  // ignored: an ep is given
  struct Case { const char* ep; bool hoistedAfterFallback; };
  // After the fallback the CPU session must still get the source-cone hoist, so a failed first
  // attempt may not leave the renderer with the plain graph.
  for (const Case& c : {Case{"coreml", true}, Case{"coreml:cpu", true}}) {
    testing::internal::CaptureStderr();
    zu::Renderer r(b.manifest, *b.identity, "render", 1, c.ep);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[zu] CoreML EP session refused: "), std::string::npos) << log;
    EXPECT_NE(log.find(" — falling back to the ORT CPU EP\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("NEON backend"), std::string::npos) << log;
    EXPECT_STREQ(r.ep(), "cpu");
    EXPECT_EQ(r.coneHoisted(), c.hoistedAfterFallback);
  }
}

TEST(Renderer, ProfilingReportsRunsAndFileAtDestruction) {
  Loaded b(kits().main);
  zu::test::TempDir dir("renderer_profile");
  const std::string prefix = dir.path() + "/director";
  EnvGuard env("ZU_ORT_PROFILE", prefix.c_str());
  testing::internal::CaptureStderr();
  {
    // The inner scope destroys the renderer while stderr is still captured, because the profile
    // report is written by its destruction. Two renders must be reported as 2 frames.
    zu::Renderer r(b.manifest, *b.identity, "render", 1, "");
    for (int si : {0, 1}) r.render(&si, b.drive.xs.data(), b.drive.xd.data(), 1);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[zu_ort_profile] 2 frames: "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms/frame in Session::Run\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zu_ort_profile] " + prefix), std::string::npos) << log;
}

TEST(Renderer, CoremlCacheDirNamesRuntimeVersion) {
  // The runtime version is part of the path, so a cache written under one ONNX Runtime version is
  // not picked up by another.
  EXPECT_EQ(zu::coremlCacheDir("/b"), "/b/.coreml_cache/ort" + Ort::GetVersionString());
}

// ----------------------------------------------------------------------------- prediction and ring
TEST(SourcePrediction, FollowsPlayback) {
  struct Case { const char* name; int n; std::vector<int> si; std::vector<int> expected; };
  // The first guess is always one step forward, and later ones follow the last step seen. In the
  // loop case with 4 frames, the first visit to 3 predicts a bounce to 2; once playback has gone
  // from 3 to 0, the next visit predicts 0. In the jump case the leap from 4 to 8 keeps the
  // earlier step of -1, giving 7.
  const Case cases[] = {
      {"forward", 5, {0, 1, 2, 3}, {1, 2, 3, 4}},
      {"loop switches to modulo", 4, {0, 1, 2, 3, 0, 1, 2, 3}, {1, 2, 3, 2, 1, 2, 3, 0}},
      {"bounce at the end", 4, {1, 2, 3, 2, 1, 0, 1}, {2, 3, 2, 1, 0, 1, 2}},
      {"jump keeps the step", 10, {5, 4, 8, 7}, {6, 3, 7, 6}},
      {"backward start", 6, {3, 2, 1, 0}, {4, 1, 0, 1}},
      {"two frames wrap", 2, {0, 1, 0, 1}, {1, 0, 1, 0}},
      {"one frame", 1, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A fresh state per case: it carries the step and the wrap mode from one call to the next, so
    // the frames must be fed in playback order.
    zu::SourcePrediction st;
    for (size_t i = 0; i < c.si.size(); ++i)
      EXPECT_EQ(zu::predictNextSource(st, c.si[i], c.n), c.expected[i]) << c.name << " step " << i;
  }
}

TEST(Renderer, HoistedRingServesEachSourceFrameAndPrefetchesTheNext) {
  Loaded b(kits().main);
  testing::internal::CaptureStderr();
  zu::Renderer r(b.manifest, *b.identity, "render", 1, "");
  testing::internal::GetCapturedStderr();
  // The ring counters below mean something only when the cone is hoisted, so the test stops if it
  // is not.
  ASSERT_TRUE(r.coneHoisted());
  const size_t item = size_t(3) * kCrop * kCrop;
  std::vector<float> ks, kd;
  // Forward playback: only the first frame's boundary is computed on the render thread.
  for (int f = 0; f < kNT; ++f) {
    const float* out = renderDrive(r, b, {{f}, {f}}, ks, kd);
    // The reference is computed for each frame, so a slot that held another source frame's
    // boundary would show up as a pixel difference and not only in the counters.
    const auto ref = referenceRun(b, "render", {f}, {f}, 1);
    ASSERT_LT(maxAbsDiff(out, ref.data(), item), 1e-4f) << "frame " << f;
  }
  // Six renders take a slot each. Frame 0 has no earlier prediction to rely on, and frames 1 to 5
  // must have been prefetched, which leaves one synchronous run.
  EXPECT_EQ(r.ringAcquisitions(), kNT);
  EXPECT_EQ(r.ringSynchronousRuns(), 1);
  // A jump is computed on the spot; repeating the same frame reuses its slot.
  for (int rep = 0; rep < 3; ++rep) {
    const float* out = renderDrive(r, b, {{2}, {5}}, ks, kd);
    const auto ref = referenceRun(b, "render", {2}, {5}, 1);
    ASSERT_LT(maxAbsDiff(out, ref.data(), item), 1e-4f);
  }
  // One more than before: the first of the three repeats computes frame 2 and the other two reuse
  // it. Frame 2 was also shown in the forward pass, so its earlier slot is expected to have been
  // given up by now.
  EXPECT_EQ(r.ringSynchronousRuns(), 2);
}

}  // namespace
