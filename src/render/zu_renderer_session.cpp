// The director session: session options, execution provider, custom operators, load-time graph
// edits and the optional source-cone hoist, each logged as it takes or declines.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zu_log.h"
#include "base/zu_fs.h"
#include "base/zu_env.h"
#include "render/graph/gridsample_fast.h"
#include "render/graph/zu_custom_domain.h"
#include "render/graph/zu_graph_normalise.h"
#include "render/zu_renderer_impl.h"
#include "render/graph/zu_source_cone.h"
#include "render/graph/zu_warp.h"

namespace zu {
namespace {

// Builds the ORT session that runs the director. It sets the options and execution provider,
// registers custom operators, edits the model bytes in memory and tries to split off the source
// cone into a prep session of its own. The edits come before the split, so both halves are cut
// from the edited graph. An edit or split that does not apply leaves the graph usable and the
// build goes on, while an unsupported ep, a baked operator without its kernel or a mismatched lip
// canvas throws. The constructor may run the build a second time after a CoreML failure, so state
// from the first attempt is cleared on the way.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string domainOp(const char* op) { return std::string(kCustomOpDomain) + "::" + op; }

// Turns both read failures into exceptions, so a caller gets the complete file or nothing.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  switch (fs::readWholeFileInto(path, bytes)) {
    case fs::ReadOutcome::kCannotOpen:
      throw std::runtime_error("Renderer: cannot open " + path);
    case fs::ReadOutcome::kShortRead:
      throw std::runtime_error("Renderer: short read on " + path);
    case fs::ReadOutcome::kRead:
      break;
  }
  return bytes;
}

// The unit set of a CoreML ep string: the text after "coreml:" (the first 7 characters), or "all".
std::string coremlUnits(const std::string& ep) { return ep.size() >= 8 ? ep.substr(7) : "all"; }

// "coreml:ane" arrives here as "ane" and gives CPUAndNeuralEngine. Text that matches none of the
// three words, "all" included, gives ALL.
const char* coremlComputeUnits(const std::string& units) {
  if (units == "cpu") return "CPUOnly";
  if (units == "gpu") return "CPUAndGPU";
  if (units == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

std::string xnnpackRefusal(const std::string& ep) {
  return "Renderer: ep '" + ep +
         "' is REFUSED. This renderer rewrites its graph to Doramund custom-domain nodes (" +
         domainOp("GridSampleFast") + ", and " + domainOp("WarpDirector") +
         " wherever ZU_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph "
         "that carries them — measured 2026-09-15 on a published velmora2-android AAR, null deref inside "
         "libonnxruntime.so at session create, on both a door-served and a hand-staged copy of the same identity. It "
         "is a signal, not an exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU "
         "EP), which opens the same bundle on the same bytes.";
}

std::string bakedRefusal(const std::string& path) {
  return "Renderer: ZU_GS_FAST=0 (or DORAMUND_VELMORA2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
         " has " + domainOp("GridSampleFast") +
         " BAKED INTO THE GRAPH. That flag disables the custom-op registration, so there would be no kernel to bind "
         "and this session would die inside ORT with 'GridSampleFast(-1) is not a registered function/op'. There is "
         "no standard-GridSample arm on this bundle to measure: the artifact itself is non-standard. Run the A/B on a "
         "STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or unset the flag to "
         "load this one.";
}

// The prep run shares the machine with a director run, so it is held to a single thread. No custom
// operators are registered on these options: a prep graph that needed one would fail to open, and
// the hoist would be declined.
Ort::SessionOptions prepOptions() {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.AddConfigEntry("mlas.disable_kleidiai", "1");
  return o;
}

std::vector<int64_t> tensorShape(const Ort::TypeInfo& info) {
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace

void Renderer::Impl::buildSession(const std::string& epIn) {
  // S1
  const bool coreml = startsWith(epIn, "coreml");
  // Drops the hoist state of an earlier attempt. The constructor takes a non-null prepSession as
  // proof that the graph was split.
  prepSession.reset();
  boundaryName.clear();
  boundaryCount = 0;
  boundaryShape.clear();
  const char* key = modelKey.c_str();

  // S2
  sessionOptions = Ort::SessionOptions();
  // Set on a fresh options object, so that a CoreML provider added in a failed first attempt does
  // not carry over into the CPU retry.
  sessionOptions.SetIntraOpNumThreads(threads);
  sessionOptions.SetInterOpNumThreads(1);
  sessionOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // Without spinning, idle worker threads block between runs instead of using up CPU time;
  // ZU_ORT_SPIN=1 restores the runtime's default.
  if (!env::startsWith("ZU_ORT_SPIN", '1')) sessionOptions.AddConfigEntry("session.intra_op.allow_spinning", "0");
  sessionOptions.AddConfigEntry("mlas.disable_kleidiai", "1");
  DirectorArena::useIn(sessionOptions);
  if (const char* prefix = env::nonEmpty("ZU_ORT_PROFILE")) {
    sessionOptions.EnableProfiling(prefix);
    // Tells the destructor to end the profile and log its file name.
    profiling = true;
  }

  // S3
  if (!epIn.empty()) {
    // Tested ahead of the general check so that this ep gets its specific explanation. It has to
    // be refused before a session is created, because the crash described there cannot be caught.
    if (startsWith(epIn, "xnnpack")) throw std::runtime_error(xnnpackRefusal(epIn));
    if (!coreml) throw std::runtime_error("Renderer: unknown ep '" + epIn + "'");
    const std::string cacheDir = coremlCacheDir(manifest.dir);
    sessionOptions.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                                      {"MLComputeUnits", coremlComputeUnits(coremlUnits(epIn))},
                                                      {"ModelCacheDirectory", cacheDir}});
  }

  // S4
  bool gsRewrite = false;
  // A leading 0 turns off the registration of the operator as well as the rewrite, so a graph that
  // already contains it has to be turned away here.
  if (env::startsWith("ZU_GS_FAST", '0')) {
    bool baked = false;
    try {
      baked = graphHasBakedGridSampleFast(readWholeFile(modelPath));
    } catch (const std::exception&) {
      // A file that cannot be read counts as not baked for now; the read in S5 fails on it again
      // and reports the cause.
      baked = false;
    }
    if (baked) throw std::runtime_error(bakedRefusal(modelPath));
    registerInt8ConvVNNI(sessionOptions);
  } else {
    // ZU_GS_REWRITE=0 is the milder switch: standard nodes stay as they are, but the custom kernel
    // is still registered for graphs that already use it.
    gsRewrite = !env::startsWith("ZU_GS_REWRITE", '0');
    if (!gsRewrite && !coreml)
      zu::log::info(
                   "[zu] ZU_GS_REWRITE=0: load-time std GridSample -> %s rewrite DISABLED (%s); the custom op is still "
                   "registered, so a baked bundle loads and runs its baked kernel. A standard bundle now runs ORT's "
                   "own GridSample.\n",
                   domainOp("GridSampleFast").c_str(), key);
    registerGridSampleFast(sessionOptions);
    registerInt8ConvVNNI(sessionOptions);
  }

  // S5
  std::vector<uint8_t> bytes = readWholeFile(modelPath);

  // S6
  int64_t warpCount = 0;
  // Off unless asked for: unset, empty or a leading 0 all skip the rewrite, and so does CoreML.
  if (env::nonEmpty("ZU_WARP_NODE") && !env::startsWith("ZU_WARP_NODE", '0') && !coreml) {
    std::string reason;
    warpCount = rewriteWarpBlockToCustomOp(bytes, reason);
    if (warpCount > 0)
      zu::log::info("[zu] director warp -> %s (%zu nodes removed, the source cone with them)\n",
                   domainOp("WarpDirector").c_str(), size_t(warpCount));
    else
      zu::log::warn("[zu] director warp NOT moved to one node (%s) — the graph loads exactly as it did before\n",
                   reason.empty() ? "no reason given" : reason.c_str());
  }

  // S7, S8
  size_t gsCount = 0;
  if (gsRewrite && !coreml) gsCount = size_t(rewriteGridSampleToFast(bytes));
  // This edit and the next apply to each ep, CoreML included, unlike the GridSample rewrite above.
  const size_t blendCount = size_t(normaliseStudentBlend(bytes));
  const size_t cubicCount = size_t(rewriteHeadCubicResize(bytes));

  // S9
  lipBound = false;
  // Holds the outcome locally; lipBound stays false until the hoist step is over.
  bool lipTook = false;
  if (lipContour) {
    std::string reason;
    int canvas = 0, graphBatch = 0;
    if (rewriteBindLipContour(bytes, reason, &canvas, &graphBatch)) {
      // Throws instead of warning because lip_delivery is bound as crop x crop. A canvas of 256
      // with a crop of 512 would not fit the contour drawn for it.
      if (canvas != crop)
        throw std::runtime_error("Renderer: the director's compose canvas is " + std::to_string(canvas) +
                                 " and this bundle's manifest declares crop " + std::to_string(crop) +
                                 " — refusing to bind a lip contour rasterised on the wrong canvas");
      lipTook = true;
    } else {
      zu::log::warn(
                   "[zu] !!! lip contour NOT bound to the compose alpha (%s): %s — this session serves the graph's "
                   "own ELLIPSE\n",
                   key, reason.empty() ? "no reason given" : reason.c_str());
    }
  } else {
    zu::log::warn(
                 "[zu] !!! compose alpha: ELLIPSE (%s) — this bundle carries no %s, so the director generates the "
                 "over-covering elliptical region the contour replaces. BACKFILL IT: "
                 "models/velmora-2/tools/carry_lip_template_fleet.py\n",
                 key, "lip_template.v1.json");
  }

  // S10
  const std::string units = coremlUnits(epIn);
  // Without a P prior, as with a bundle that has only fs_red, there is no source image to prepare,
  // and the hoist is passed over without a message.
  const bool hasPSource = identity->hasP() || identity->priorIsVideo();
  if (coreml && (units == "all" || units == "gpu")) {
    if (warpCount > 0)
      zu::log::warn("[zu] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to hoist\n", key);
    else
      zu::log::warn(
                   "[zu] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and "
                   "the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) — "
                   "the cone stays in the graph\n",
                   key, units.c_str());
  } else if (warpCount > 0) {
    zu::log::warn("[zu] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to hoist\n", key);
  } else if (hasPSource) {
    std::string reason, name;
    const int found = findSourceConeBoundary(bytes, name);
    std::vector<uint8_t> prepBytes, perFrameBytes;
    // With no match there is nothing to cut, and with several the cut would be ambiguous.
    if (found != 1) {
      reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(found);
    } else if (buildSourceConePrep(bytes, name, prepBytes, reason)) {
      // A failure inside this block only costs the hoist: its text becomes the logged reason, and
      // S12 opens the unsplit graph.
      try {
        Ort::SessionOptions po = prepOptions();
        // Opened before the per-frame graph is made, because that step needs the concrete boundary
        // shape, which is read back from this session's output.
        prepSession = std::make_unique<Ort::Session>(env, prepBytes.data(), prepBytes.size(), po);
        const std::vector<int64_t> in = tensorShape(prepSession->GetInputTypeInfo(0));
        const std::vector<int64_t> out = tensorShape(prepSession->GetOutputTypeInfo(0));
        int64_t count = 1;
        // A dynamic dimension turns the product into 0: [1, 12, 512, 512] gives 3145728, while [1,
        // -1, 512, 512] gives 0 and is declined as not static.
        for (int64_t d : out) count *= d > 0 ? d : 0;
        // The ring stores one source frame per slot, so a graph that takes several per run cannot
        // use it.
        if (in.size() != 4 || in[0] != 1) {
          reason = "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
        } else if (out.size() != 4 || count <= 0) {
          reason = "boundary shape is not static";
        } else if (buildSourceConePerFrame(bytes, name, out.data(), 4, perFrameBytes, reason)) {
          session = std::make_unique<Ort::Session>(env, perFrameBytes.data(), perFrameBytes.size(), sessionOptions);
          // Set only after the per-frame session has opened, since a non-empty name is the sign of
          // success tested below.
          boundaryName = name;
          boundaryCount = size_t(count);
          boundaryShape = out;
          zu::log::info(
                       "[zu] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is "
                       "prefetched per SOURCE FRAME on one spare core (%s)\n",
                       name.c_str(), (long long)out[0], (long long)out[1], (long long)out[2], (long long)out[3], key);
        }
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (boundaryName.empty()) {
        // Both go together: a prep session left without its per-frame half would send render down
        // the hoisted path.
        prepSession.reset();
        session.reset();
      }
    }
    if (boundaryName.empty())
      zu::log::warn("[zu] source-cone hoist NOT applied (%s): %s\n", key, reason.c_str());
  }

  // From here on the constructor binds lip_delivery and fillLip writes it for each item.
  lipBound = lipTook;

  // S11
  if (gsCount)
    zu::log::info("[zu] std GridSample -> %s load-time rewrite: %zu node(s) (%s)\n",
                 domainOp("GridSampleFast").c_str(), gsCount, key);
  if (blendCount)
    zu::log::info(
                 "[zu] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a pre-2026-09-11 "
                 "student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes "
                 "the GPU\n",
                 blendCount, key);
  if (cubicCount)
    zu::log::info(
                 "[zu] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) "
                 "(%s) — the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class "
                 "EP and no CoreML/NNAPI EP can claim it\n",
                 cubicCount, key);
  if (lipBound)
    zu::log::info(
                 "[zu] compose alpha: LIP CONTOUR (%s) — Min(a, lip_delivery) bound at load, %d verts, feather %.1f px; "
                 "the graph's ellipse is not reachable in this session\n",
                 key, lipContour->vertexCount(), double(lipContour->feather()));

  // S12
  if (!session) {
    // An edited graph exists only in memory and has to be opened from the bytes. With no edit they
    // equal the file, so ORT opens it by path.
    if (warpCount > 0 || gsCount > 0 || blendCount > 0 || cubicCount > 0 || lipBound)
      session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), sessionOptions);
    else
      session = std::make_unique<Ort::Session>(env, modelPath.c_str(), sessionOptions);
  }

  // S13
  ep = epIn.empty() ? "cpu" : epIn;
  zu::log::info("[zu] director ep=%s (%s)\n", ep.c_str(),
               coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph" : "ORT CPU EP");
}

}  // namespace zu
