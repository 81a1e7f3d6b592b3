// Shared helpers of the session tests: a kit bundle and a kit a2x engine that agree on NT, the
// short-window speech frontend for the whole test binary, speech PCM, and small owners and
// polling helpers around the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zu/zu.h"
#include "zu/zu_a2x.h"

namespace zu::test {

constexpr int kUttNt = 6;
constexpr size_t kUttFrameBytes = size_t(160) * 120 * 3;

// Kit bundle: NT 6, crop 64, 160 x 120, directors of batch 1 and 4 (key "b4_fp32").
const std::string& uttBundle();
// Kit a2x engine with 6 rows of xs_target.
const std::string& uttEngine();

// Speech-like 16-bit PCM at 16 kHz.
std::vector<int16_t> speechPcm(int samples, uint32_t seed);
// The floats the session hands the engine.
std::vector<float> toFloats(const std::vector<int16_t>& pcm);

struct CtxPtr {
  zu_ctx* c = nullptr;
  explicit CtxPtr(zu_ctx* p) : c(p) {}
  ~CtxPtr() { zu_destroy(c); }
  CtxPtr(const CtxPtr&) = delete;
  CtxPtr& operator=(const CtxPtr&) = delete;
};
struct UttPtr {
  zu_utt* s = nullptr;
  explicit UttPtr(zu_utt* p) : s(p) {}
  ~UttPtr() { zu_utt_destroy(s); }
  UttPtr(const UttPtr&) = delete;
  UttPtr& operator=(const UttPtr&) = delete;
};

// A context on the kit bundle with one thread (deterministic rendering).
zu_ctx* openContext();
// Options with the kit engine and everything else zero.
zu_utt_opts engineOptions();
// Waits (bounded) until zu_utt_ready is not 0 and returns it.
int waitReady(zu_utt* s);
// One frame of the session, waiting for it (bounded); false on timeout.
struct Pulled {
  zu_utt_frame_info info{};
  std::vector<uint8_t> rgb;
};
bool pullWait(zu_utt* s, Pulled& out, int timeoutMs = 30000);

// Rows the engine gives for the audio from driver frame start on (pushed whole, finished).
struct EngineRows {
  std::vector<int> idx;
  std::vector<float> xs, xd;
  int frames() const { return static_cast<int>(idx.size()); }
};
EngineRows engineRows(const std::vector<float>& audio, int start);

// xs_target of the kit engine (NT x 63).
const std::vector<float>& xsTarget();

// Reference frames on a second context: driver frame i, and the crop of (i, ks, kd) pasted into it.
std::vector<uint8_t> driverFrame(zu_ctx* ref, int i);
std::vector<uint8_t> renderedFrame(zu_ctx* ref, int i, const float* ks, const float* kd);

}  // namespace zu::test
