// Internal state of zu::Renderer, shared by its construction, session and render files.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zu_after_pause.h"
#include "bundle/zu_identity.h"
#include "bundle/zu_manifest.h"
#include "render/conv/zu_conv.h"
#include "render/zu_director_arena.h"
#include "render/zu_renderer.h"
#include "zezezod/zu_lip_contour.h"

namespace zu {

constexpr size_t kPooledCount = 65536;   // 64 x 32 x 32
constexpr size_t kFsRedCount = 262144;   // 64 x 64 x 64
constexpr size_t kKpCount = 63;          // 21 rows of (x, y, z)

struct RingSlot {
  int32_t frame = -1;  // source frame held; -1 = empty or being filled
  std::vector<float> data;
  Ort::Value value{nullptr};
};

struct Renderer::Impl {
  std::string ep;
  Ort::Env env;
  Ort::SessionOptions sessionOptions;
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<Ort::IoBinding> binding;
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMilliseconds = 0.0;
  int64_t runCount = 0;
  const Identity* identity = nullptr;
  int32_t batch = 0;
  int32_t crop = 0;
  size_t pooledCount = kPooledCount;
  size_t pCount = 0;
  size_t fsRedCount = kFsRedCount;
  bool featSynth = false;
  std::vector<float> pooled;
  std::vector<float> P;
  std::vector<float> fsRed;
  std::vector<float> kpDriving;
  std::vector<float> kpSource;
  std::vector<float> output;
  std::vector<Ort::Value> values;
  // Lip contour of the bundle's lip template (null without one); when bound, lip_delivery
  // (B x C x C) is a director input refilled from the driven keypoints every frame.
  std::unique_ptr<tessera::LipContour> lipContour;
  std::vector<float> lipDelivery;
  bool lipBound = false;
  std::string directorNote;
  // Native convolution backend (set when it runs the graph; no ONNX Runtime session then), the
  // per-call half row pointers it reads, and copies of P rows played from video.
  std::unique_ptr<ConvBackend> convBackend;
  std::vector<const uint16_t*> convPooled, convP;
  std::vector<uint16_t> convPStaging;

  // Construction context.
  Manifest manifest;
  std::string modelKey;
  std::string modelPath;
  int threads = 1;

  // Source-cone hoist.
  std::unique_ptr<Ort::Session> prepSession;
  std::unique_ptr<Ort::IoBinding> prepBinding;
  Ort::Value prepInput{nullptr};
  std::string boundaryName;
  size_t boundaryCount = 0;
  std::vector<int64_t> boundaryShape;
  std::vector<std::unique_ptr<RingSlot>> ring;
  std::thread prefetchThread;
  std::mutex mutex;
  std::condition_variable cv;
  int32_t pendingFrame = -1, pendingSlot = -1;
  int32_t inUseSlot = -1;
  bool stop = false;
  std::string error;
  SourcePrediction prediction;
  int64_t acquisitions = 0, synchronousRuns = 0;

  // The shared arena the director session allocates from, when the director runs in ONNX Runtime,
  // and when it is handed back: after every run (releasingRunOptions) or after a pause in renders
  // (releaseAfterPause, whose thread is stopped before the arena goes).
  std::unique_ptr<DirectorArena> arena;
  ArenaRelease arenaRelease = ArenaRelease::kAfterPause;
  Ort::RunOptions releasingRunOptions;
  std::unique_ptr<AfterPause> releaseAfterPause;

  Impl();
  ~Impl();

  // Builds the director session for the given ep (the session procedure), logging each step.
  void buildSession(const std::string& ep);

  // Per-frame pieces.
  const float* renderBatch(const int* si, const float* ks, const float* kd, int n);
  const float* renderHoisted(const int* si, const float* ks, const float* kd);
  const float* renderConv(const int* si, const float* ks, const float* kd, int n);
  void runDirector();
  // Lip slice i from driven keypoint set kd (63 floats); no-op unless the contour is bound.
  void fillLip(int i, const float* kd);
  int acquire(int si);
  void runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock);
  void requestPrefetchL(int target);
  void prefetchLoop();
  void startPrefetch();
};

}  // namespace zu
