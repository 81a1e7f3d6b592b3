// The creation options of an utterance session and the settings they resolve to, with the
// environment switches that override them.
#pragma once

#include <cstdint>
#include <string>

namespace zu::utt {

enum class EngineKind { A2x, Motion };

// Bounds of the session options (ZU_UTT_MAX_SILENCE_TIMEOUT_S, ZU_UTT_MAX_RAMP_FRAMES of the C
// interface).
constexpr double kMaxSilenceTimeoutS = 3600.0;
constexpr int kMaxRampFrames = 250;  // ten seconds at 25 frames per second

// What the host asked for (the C record, copied).
struct Options {
  std::string motionDir;
  int threads = 0;
  std::string ep;
  std::string steadyModel;
  int eager = 0;
  double silenceTimeoutS = 0.0;
  int endRampFrames = 0;
  int interruptRampFrames = 0;
};

// What the session runs with.
struct Settings {
  std::string motionDir;
  std::string ep;
  int threads = 1;
  EngineKind kind = EngineKind::A2x;
  bool pipelinedPaste = false;  // ZU_UTT_PIPELINE_PASTE=1 (any non-zero number) turns it on
  std::string steadyKey;   // "-" = no chunk renderer
  int onsetFrame = -1;     // -1 = none
  bool hybrid = false;
  int eager = -1;          // engine default when -1
  int firstEager = -1;     // the eagerness the warm-up sends
  int64_t silenceTimeoutMs = 600;  // < 0 = disabled
  int endRampFrames = 6;
  int interruptRampFrames = 4;
};

// Resolves options against the context's thread count and frame count, reading
// ZU_UTT_PIPELINE_PASTE, ZU_STEADY_MODEL, ZU_UTT_ONSET_SI and ZU_UTT_HYBRID now.
// Throws "opts.motion_dir required" for an empty motion directory, and a message naming the field
// for an ep other than "" or "coreml...", a silence timeout that is not finite or above its bound,
// and a ramp above its bound.
Settings resolveSettings(const Options& o, int contextThreads, int nt);

// a2x when motionDir holds "a2x_enc_stream.onnx" that opens for reading, motion otherwise.
EngineKind engineKindOf(const std::string& motionDir);

}  // namespace zu::utt
