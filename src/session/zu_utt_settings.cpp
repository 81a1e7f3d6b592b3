/*
 * Turns the options a host passed into the values a session runs with, or throws before a Settings
 * is built. resolveSettings validates first, then fills the result from the options, the context's
 * thread and frame counts, environment variables and built-in defaults. The environment is read
 * during the call and nothing is cached, so a later change shows only in settings resolved after
 * it.
 */
#include "session/zu_utt_settings.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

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

// Wraps the requested number into the nt frames: 250 with nt = 100 gives 50. Testing nt first
// keeps the modulo from dividing by zero; unset, empty, non-numeric or negative input gives -1.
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

// The option checks: each refusal names the field of zu_utt_opts.
void checkOptions(const Options& o) {
  if (!o.ep.empty() && o.ep.rfind("coreml", 0) != 0)
    throw std::runtime_error("opts.ep '" + o.ep +
                             "' is not an execution provider the engines know (\"\" for the CPU, or "
                             "coreml[:cpu|gpu|ane]) — REFUSING to create a session");
  // Has to precede the bound check, since NaN compares false with any number and would pass the >
  // below.
  if (!std::isfinite(o.silenceTimeoutS))
    throw std::runtime_error("opts.silence_timeout_s " + std::to_string(o.silenceTimeoutS) +
                             " is not a finite number — REFUSING to create a session");
  if (o.silenceTimeoutS > kMaxSilenceTimeoutS)
    throw std::runtime_error("opts.silence_timeout_s " + std::to_string(o.silenceTimeoutS) + " is above the bound of " +
                             std::to_string(int(kMaxSilenceTimeoutS)) + " s — REFUSING to create a session");
  // Only the upper side is bounded: zero and negative ramps pass, because resolveSettings replaces
  // them with its defaults.
  for (const auto& [name, frames] : {std::pair<const char*, int>{"opts.end_ramp_frames", o.endRampFrames},
                                     {"opts.interrupt_ramp_frames", o.interruptRampFrames}})
    if (frames > kMaxRampFrames)
      throw std::runtime_error(std::string(name) + " " + std::to_string(frames) + " is above the bound of " +
                               std::to_string(kMaxRampFrames) + " frames — REFUSING to create a session");
}

}  // namespace

Settings resolveSettings(const Options& o, int contextThreads, int nt) {
  if (o.motionDir.empty()) throw std::runtime_error("opts.motion_dir required");
  checkOptions(o);
  Settings s;
  s.motionDir = o.motionDir;
  s.ep = o.ep;
  s.threads = o.threads >= 1 ? o.threads : contextThreads;
  s.kind = engineKindOf(o.motionDir);
  s.pipelinedPaste = pipelinedPaste();
  s.steadyKey = o.steadyModel.empty() ? "b24_fp32" : o.steadyModel;
  if (const char* v = std::getenv("ZU_STEADY_MODEL")) s.steadyKey = v;
  s.onsetFrame = onsetFrame(nt);
  // -2 needs its own branch ahead of the < 1 test, which would otherwise take it and leave hybrid
  // to the environment. An eager of 1 or more ignores ZU_UTT_HYBRID: 5 gives eager 5, hybrid false
  // and firstEager 5, while 0 with the variable set to 1 gives -1, true and 3.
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
  // Zero means the default and a negative value disables the timeout; otherwise seconds are
  // rounded to milliseconds, so 1.25 becomes 1250.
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
