#include "session/zu_utt_settings.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/zu_env.h"
#include "base/zu_number.h"
#include "bundle/zu_members.h"

namespace zu::utt {

EngineKind engineKindOf(const std::string& motionDir) {
  return fileOpens(resolveMember(motionDir, "a2x_enc_stream.onnx")) ? EngineKind::A2x : EngineKind::Motion;
}

namespace {

// Inline unless asked for: a paste thread only gains where the cores can be split between it and
// the director, and on two cores the director alone fills them (bench_session measures both roads
// against the plain render + paste loop).
bool pipelinedPaste() {
  if (const char* v = std::getenv("ZU_UTT_PIPELINE_PASTE")) {
    const char* end = v;
    return text::toInteger(v, &end) != 0;
  }
  return false;
}

int onsetFrame(int nt) {
  const char* v = env::nonEmpty("ZU_UTT_ONSET_SI");
  if (v == nullptr || nt <= 0) return -1;
  const char* end = v;
  const long long si = text::toInteger(v, &end);
  if (end == v || si < 0) return -1;
  return static_cast<int>(si % nt);
}

// Set, not empty and not exactly "0".
bool hybridAsked() {
  const char* v = env::nonEmpty("ZU_UTT_HYBRID");
  return v != nullptr && !(v[0] == '0' && v[1] == '\0');
}

}  // namespace

Settings resolveSettings(const Options& o, int contextThreads, int nt) {
  if (o.motionDir.empty()) throw std::runtime_error("opts.motion_dir required");
  Settings s;
  s.motionDir = o.motionDir;
  s.ep = o.ep;
  s.threads = o.threads >= 1 ? o.threads : contextThreads;
  s.kind = engineKindOf(o.motionDir);
  s.pipelinedPaste = pipelinedPaste();
  s.steadyKey = o.steadyModel.empty() ? "b24_fp32" : o.steadyModel;
  if (const char* v = std::getenv("ZU_STEADY_MODEL")) s.steadyKey = v;
  s.onsetFrame = onsetFrame(nt);
  if (o.eager == -2) {
    s.hybrid = true;
    s.eager = -1;
  } else if (o.eager < 1) {
    s.eager = -1;
    s.hybrid = hybridAsked();
  } else {
    s.eager = o.eager;
  }
  s.firstEager = s.hybrid ? 3 : s.eager;
  if (o.silenceTimeoutS == 0.0) {
    s.silenceTimeoutMs = 600;
  } else if (o.silenceTimeoutS < 0.0) {
    s.silenceTimeoutMs = -1;
  } else {
    s.silenceTimeoutMs = static_cast<int64_t>(std::llround(o.silenceTimeoutS * 1000.0));
  }
  s.endRampFrames = o.endRampFrames >= 1 ? o.endRampFrames : 6;
  s.interruptRampFrames = o.interruptRampFrames >= 1 ? o.interruptRampFrames : 4;
  return s;
}

}  // namespace zu::utt
