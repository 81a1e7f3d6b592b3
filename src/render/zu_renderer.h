// The director renderer: runs the identity's director network on (source frame, source
// keypoints, driven keypoints) triples and returns planar RGB face crops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "render/zu_director_arena.h"

namespace zu {

struct Manifest;
class Identity;

// When the director session's memory arena hands its free regions back to the system.
enum class ArenaRelease {
  kAfterEachRun,  // at the end of every run; the next run faults all of it in again
  kAfterPause,    // once no render has started for a pause: bursts of renders keep it warm
  kNever,         // kept for the life of the renderer
};
// The pause after the last render at which kAfterPause hands the arena back.
constexpr std::chrono::milliseconds kArenaReleasePause{500};

class Renderer {
 public:
  // Loads "model_" + modelKey + ".onnx" of the bundle, edits it in memory and builds one bound
  // director session. threads < 1 means zu::pool::threads(). ep: "" (ORT CPU), "neon" (native
  // fp16 backend) or "coreml[:units]". Throws std::runtime_error on every refusal.
  Renderer(const Manifest& m, const Identity& id, const std::string& modelKey, int threads, const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // n items: source frame si[i], source keypoints ks + 63 i, driven keypoints kd + 63 i. Returns B
  // items of [3, C, C] floats (items 0..n-1 valid), owned by the renderer until the next call.
  const float* render(const int* si, const float* ks, const float* kd, int n);

  int batch() const;
  const char* ep() const;
  // "neon", "coreml" or "ort".
  const char* backend() const;
  const char* directorNote() const;
  // Whether the source cone runs in its own prep session (one run per source frame).
  bool coneHoisted() const;
  // Counters of the source-cone ring: slot acquisitions, and prep runs made on the render thread.
  int64_t ringAcquisitions() const;
  int64_t ringSynchronousRuns() const;
  // Wall time spent inside the director's Session::Run, and the number of runs.
  double runMilliseconds() const;
  int64_t runCount() const;

  // The director arena's release policy (kAfterPause with kArenaReleasePause unless changed); the
  // native backend has no arena and ignores it.
  void setArenaRelease(ArenaRelease when, std::chrono::milliseconds pause = kArenaReleasePause);
  // The director session's CPU allocator (all -1 with the native backend), and how many times a
  // pause has handed the arena back.
  ArenaUse arenaUse() const;
  int64_t arenaReleasesAfterPause() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// dir + "/.coreml_cache/ort" + the ONNX Runtime version ("unknown" when it reports none).
std::string coremlCacheDir(const std::string& dir);

// Next-source-frame prediction of the source-cone prefetch: playback is assumed to move by one
// frame per render, bouncing at both ends until a jump from the last frame back to 0 shows that
// it loops.
struct SourcePrediction {
  int last = -1;
  int step = 1;
  bool wrap = false;
};
// Records si as the current source index and returns the frame predicted to follow it, out of
// n source frames (si itself when n < 2).
int predictNextSource(SourcePrediction& state, int si, int n);

}  // namespace zu
