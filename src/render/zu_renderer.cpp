// Renderer construction: backend choice, the director session, the graph contract checks, the
// buffers and the bindings that make every frame one bound run.
#include "base/zu_log.h"
#include "render/zu_renderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bundle/zu_members.h"
#include "base/zu_env.h"
#include "base/zu_ort_env.h"
#include "base/zu_pool.h"
#include "render/zu_renderer_impl.h"
#include "zu/zu.h"

namespace zu {
namespace {

// Sets a renderer up so that a later frame only has to fill buffers and start one run. The
// constructor either hands the model to the native backend and returns early, or builds an ONNX
// Runtime session and reads its variant, batch and keypoint rows back from the graph's inputs.
// Buffers get their final size before they are bound, because the bound tensors point straight
// into the vectors. If the graph was split, the prefetch thread starts once the ring and the prep
// binding exist, and the destructor joins it before members go. The accessors at the end read that
// same state and take the mutex for the ring counters.
std::string keypointContractMessage(const std::string& path, const std::string& input, int64_t rows) {
  std::string m = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + input + " with " +
                  std::to_string(rows) + " keypoint rows, and this renderer feeds " + "21" +
                  " (zu::kHostKpRows, zu/zu.h). ";
  if (rows == 22)
    m += "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's "
         "second output. This engine has no width feed (see zu_a2x_width / zu_a2x_pull_wn in zu/zu_a2x.h, which "
         "nothing on this path calls yet), so it cannot drive this director. ";
  m += "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published to a "
       "host that links this renderer: training/recipe/host_kp_contract.py is the publish gate that exists to prevent "
       "it.";
  return m;
}

const char* kNoPriorMessage =
    "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a P_hevc.mov to "
    "play in place is present, so zu::Identity mapped NOTHING and Identity::P(si) would be an offset from a null "
    "pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session.";

// The tensor borrows the vector's memory and copies nothing, so the vector must outlive the value
// and must not be resized afterwards. The vector must hold at least the product of the dimensions;
// ORT rejects a smaller buffer.
Ort::Value floatTensor(const Ort::MemoryInfo& mem, std::vector<float>& data, std::initializer_list<int64_t> shape) {
  const std::vector<int64_t> dims(shape);
  return Ort::Value::CreateTensor<float>(mem, data.data(), data.size(), dims.data(), dims.size());
}

}  // namespace

// With the runtime version in the path, models compiled through one ONNX Runtime version are not
// picked up by another.
std::string coremlCacheDir(const std::string& dir) {
  const OrtApiBase* base = OrtGetApiBase();
  const char* v = base ? base->GetVersionString() : nullptr;
  return dir + "/.coreml_cache/ort" + ((v && *v) ? v : "unknown");
}

Renderer::Impl::Impl() : env(ort::makeEnv("zu")) {}

// The prefetch thread works on members of this object, so it is joined before any of them is
// destroyed.
Renderer::Impl::~Impl() {
  if (prefetchThread.joinable()) {
    {
      // Setting stop under the mutex closes the gap between the worker's test of stop and its
      // wait; without the lock the notify could fall into that gap and the join would hang.
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    prefetchThread.join();
  }
  if (profiling) {
    if (runCount > 0)
      zu::log::info("[zu_ort_profile] %ld frames: %.2f ms/frame in Session::Run\n", long(runCount),
                   runMilliseconds / double(runCount));
    if (session) {
      // An exception that left the destructor would end the process, so a failure to write the
      // profile is only logged.
      try {
        Ort::AllocatorWithDefaultOptions alloc;
        auto name = session->EndProfilingAllocated(alloc);
        zu::log::info("[zu_ort_profile] %s\n", name.get());
      } catch (const std::exception& e) {
        zu::log::warn("[zu_ort_profile] FAILED: %s\n", e.what());
      }
    }
  }
}

// Only the address of the identity is kept, so it must outlive the renderer. If a later step
// throws, impl_ is already complete and its destructor still runs, joining the prefetch thread if
// it was started.
Renderer::Renderer(const Manifest& m, const Identity& id, const std::string& modelKey, int threads,
                   const std::string& epIn)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // 1
  s.identity = &id;
  s.crop = m.crop;
  s.manifest = m;
  s.modelKey = modelKey;
  s.modelPath = resolveMember(m.dir, "model_" + modelKey + ".onnx");
  s.threads = threads < 1 ? pool::threads() : threads;
  const size_t C = size_t(s.crop);

  // 2
  std::string ep = epIn;
  // An explicit ep wins over the environment: ZU_CONV_BACKEND is looked at only when ep is empty.
  const bool nativeRequested = ep == "neon" || (ep.empty() && env::equals("ZU_CONV_BACKEND", "neon"));
  if (nativeRequested && !ConvBackend::available()) {
    zu::log::warn("[zu] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
    ep.clear();
  } else if (nativeRequested) {
    // An unsuitable graph is no error here. Clearing ep below sends construction on to the ORT CPU
    // path, whereas a wrong crop throws.
    const std::string reason = ConvBackend::unsupportedReason(s.modelPath);
    if (!reason.empty()) {
      zu::log::warn("[zu] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); using ORT\n",
                    modelKey.c_str());
      zu::log::warn("[zu] %s\n", reason.c_str());
      ep.clear();
    } else {
      if (s.crop != 512) throw std::runtime_error("zu_conv: only crop=512 m4b bundles");
      s.convBackend = ConvBackend::create(s.modelPath, s.threads);
      s.ep = "neon";
      s.batch = s.convBackend->batch();
      s.pCount = C * C * 3;
      s.output.assign(size_t(s.batch) * C * C * 3, 0.0f);
      // render admits at most batch items, so these pointer arrays have room for each n that
      // renderConv fills.
      s.convPooled.assign(size_t(s.batch), nullptr);
      s.convP.assign(size_t(s.batch), nullptr);
      // Leaves session, arena, contour and ring unset. render therefore tests convBackend before
      // it touches any of them, and the accessors check for null.
      return;
    }
  }

  // 3: the director allocates from the shared arena, which hands its free regions back once renders
  // pause instead of after every run (the next run would fault the whole working set in again).
  s.arena = std::make_unique<DirectorArena>(s.env);
  DirectorArena::releaseAfterRun(s.releasingRunOptions);
  // The callback holds a raw arena pointer. It stays valid because Impl declares releaseAfterPause
  // after arena, and members are destroyed in reverse order.
  s.releaseAfterPause = std::make_unique<AfterPause>(
      kArenaReleasePause, [arena = s.arena.get()] { arena->release(); }, "director arena release");

  // 4
  if (!m.lipTemplate.empty())
    s.lipContour = std::make_unique<tessera::LipContour>(tessera::LipContour::fromTemplateJson(m.lipTemplate, s.crop));

  // 5
  try {
    // Must follow the contour's creation, since buildSession looks at lipContour to decide whether
    // to edit the graph for it.
    s.buildSession(ep);
  } catch (const std::exception& e) {
    // Only a CoreML request is retried on the CPU; for any other ep the refusal reaches the
    // caller.
    if (ep.rfind("coreml", 0) != 0) throw;
    zu::log::warn("[zu] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
    // buildSession creates the whole-graph session only when session is null, so one left by the
    // failed attempt would be kept in place of the CPU one.
    s.session.reset();
    s.prepSession.reset();
    s.buildSession("");
  }

  // 6
  Ort::AllocatorWithDefaultOptions alloc;
  const size_t inputCount = s.session->GetInputCount();
  std::vector<std::string> names;
  for (size_t i = 0; i < inputCount; ++i) names.push_back(s.session->GetInputNameAllocated(i, alloc).get());
  auto inputIndex = [&](const std::string& n) -> int {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return int(i);
    return -1;
  };
  // The presence of an fs_red input selects the graph variant, and with it the input names, the
  // buffers and the prior that the identity must supply.
  s.featSynth = inputIndex("fs_red") >= 0;
  const std::string pooledName = s.featSynth ? "pooled" : "pooled64";
  const int pooledIndex = inputIndex(pooledName);
  if (pooledIndex >= 0) {
    const auto shape = s.session->GetInputTypeInfo(pooledIndex).GetTensorTypeAndShapeInfo().GetShape();
    // A dynamic batch is reported as a non-positive dimension and leaves batch at 0, so it ends in
    // the same refusal as a missing input. A shape of [1, 64, 32, 32] gives batch 1.
    if (shape.size() == 4 && shape[0] > 0) s.batch = int32_t(shape[0]);
  }
  if (s.batch < 1) throw std::runtime_error(pooledName + " input not found / bad shape");
  const size_t B = size_t(s.batch);

  // 7
  const std::string kdName = s.featSynth ? "kd" : "kp_driving";
  const std::string ksName = s.featSynth ? "ks" : "kp_source";
  for (const std::string& kn : {kdName, ksName}) {
    const int idx = inputIndex(kn);
    if (idx < 0) continue;
    const auto shape = s.session->GetInputTypeInfo(idx).GetTensorTypeAndShapeInfo().GetShape();
    // A dynamic row count passes, a fixed one must match. With 22 rows the graph would read 66
    // floats per item, while the buffers hold 63.
    if (shape.size() == 3 && shape[1] > 0 && shape[1] != kHostKpRows)
      throw std::runtime_error(keypointContractMessage(s.modelPath, kn, shape[1]));
  }

  // 8
  s.pooled.assign(B * kPooledCount, 0.0f);
  s.kpDriving.assign(B * kKpCount, 0.0f);
  s.kpSource.assign(B * kKpCount, 0.0f);
  s.output.assign(B * C * C * 3, 0.0f);
  s.pCount = C * C * 3;
  if (s.featSynth) {
    if (!id.hasFsRed()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    s.fsRed.assign(B * kFsRedCount, 0.0f);
  } else {
    // Either source will do, since P(si) can come from stored rows or from a video played in
    // place.
    if (!id.hasP() && !id.priorIsVideo()) throw std::runtime_error(kNoPriorMessage);
    s.P.assign(B * s.pCount, 0.0f);
  }

  // 9
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  s.binding = std::make_unique<Ort::IoBinding>(*s.session);
  const int64_t b = s.batch, c = s.crop;

  // 10
  const bool hoisted = s.prepSession != nullptr;
  if (hoisted) {
    // Recovers the channel count from the flat size: 3145728 floats with b = 1 and c = 512 make 12
    // planes.
    const int64_t planes = int64_t(s.boundaryCount) / (b * c * c);
    // Two slots let the director read one while the prefetch thread fills the other.
    for (int k = 0; k < 2; ++k) {
      auto slot = std::make_unique<RingSlot>();
      slot->data.assign(s.boundaryCount, 0.0f);
      slot->value = floatTensor(mem, slot->data, {b, planes, c, c});
      s.ring.push_back(std::move(slot));
    }
    s.prepBinding = std::make_unique<Ort::IoBinding>(*s.prepSession);
    // Wraps s.P once, so a prep run only has to refill P and choose its output slot.
    s.prepInput = floatTensor(mem, s.P, {b, 3, c, c});
    s.prepBinding->BindInput("P_rgb", s.prepInput);
    // Comes after the ring, the prep binding and its input, because the new thread may use them as
    // soon as a frame is requested.
    s.startPrefetch();
  }

  // 11
  auto bind = [&](const char* name, std::vector<float>& data, std::initializer_list<int64_t> shape) {
    s.values.push_back(floatTensor(mem, data, shape));
    s.binding->BindInput(name, s.values.back());
  };
  // At most six values are added (four inputs, lip_delivery and rgb), so the vector does not
  // regrow while they are being bound.
  s.values.reserve(8);
  if (s.featSynth) {
    bind("fs_red", s.fsRed, {b, 64, 64, 64});
    bind("pooled", s.pooled, {b, 64, 32, 32});
    bind("kd", s.kpDriving, {b, kHostKpRows, 3});
    bind("ks", s.kpSource, {b, kHostKpRows, 3});
  } else {
    bind("pooled64", s.pooled, {b, 64, 32, 32});
    // A hoisted graph no longer takes P_rgb. renderHoisted binds the boundary tensor of the
    // current slot in its place on each frame.
    if (!hoisted) bind("P_rgb", s.P, {b, 3, c, c});
    bind("kp_driving", s.kpDriving, {b, kHostKpRows, 3});
    bind("kp_source", s.kpSource, {b, kHostKpRows, 3});
  }
  // Any graph the contour was bound into reads lip_delivery, so it is fed whatever the graph kind.
  if (s.lipBound) {
    // Under Min(a, lip_delivery) a value of 1 leaves any alpha up to 1 as it is, which makes it a
    // neutral start until fillLip writes the slice.
    s.lipDelivery.assign(B * C * C, 1.0f);
    bind("lip_delivery", s.lipDelivery, {b, 1, c, c});
  }
  s.values.push_back(floatTensor(mem, s.output, {b, 3, c, c}));
  s.binding->BindOutput("rgb", s.values.back());
}

Renderer::~Renderer() = default;

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
const char* Renderer::backend() const { return impl_->convBackend ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->directorNote.c_str(); }
bool Renderer::coneHoisted() const { return impl_->prepSession != nullptr; }
// acquire changes the counter under the same mutex.
int64_t Renderer::ringAcquisitions() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->acquisitions;
}
// This and runCount are updated by runDirector without the mutex, so read them on the rendering
// thread. They stay 0 with the native backend.
double Renderer::runMilliseconds() const { return impl_->runMilliseconds; }
int64_t Renderer::runCount() const { return impl_->runCount; }
// render and runDirector read the policy on each call, so a change applies from the next render
// on.
void Renderer::setArenaRelease(ArenaRelease when, std::chrono::milliseconds pause) {
  impl_->arenaRelease = when;
  if (impl_->releaseAfterPause) impl_->releaseAfterPause->setPause(pause);
}

ArenaUse Renderer::arenaUse() const { return impl_->session ? DirectorArena::useOf(*impl_->session) : ArenaUse{}; }

int64_t Renderer::arenaReleasesAfterPause() const {
  return impl_->releaseAfterPause ? impl_->releaseAfterPause->runs() : 0;
}

int64_t Renderer::ringSynchronousRuns() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->synchronousRuns;
}

}  // namespace zu
