/*
 * Puts two audio-to-motion engines behind MotionSource, so a session drives either the same way.
 * The adapters forward calls unchanged except pull, whose rows pass through checkedRows before the
 * caller gets the count. createMotionSource picks the adapter and turns standard exceptions from
 * its constructor into a runtime_error carrying that family's prefix.
 */
#include "session/zu_utt_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <new>
#include <stdexcept>

#include "audio/zu_a2x_engine.h"
#include "audio/zu_motion_engine.h"
#include "base/zu_finite.h"

namespace zu::utt {
namespace {

// The rows an engine handed out, refused when one holds a value that is not a finite number: it
// would render as a crop of NaN.
int checkedRows(const char* engine, int got, const float* xs, const float* xd) {
  // A negative count is treated as zero rows to scan, yet is still returned unchanged, so the
  // caller sees the engine's own result.
  const size_t floats = size_t(std::max(got, 0)) * 63;
  for (const auto& [name, rows] : {std::pair<const char*, const float*>{"xs", xs}, {"xd", xd}}) {
    // An empty string means every value was finite; otherwise the text locates the bad one and
    // goes into the message.
    const std::string where = nonFiniteKeypoint(rows, floats);
    if (!where.empty())
      throw NonFiniteRows(std::string(engine) + " output " + name + " " + where + " — refusing to render it");
  }
  return got;
}

class A2xSource final : public MotionSource {
 public:
  A2xSource(const std::string& dir, int threads) : engine_(dir, threads) {}
  void reset(int startFrame, int dir, int loop) override { engine_.reset(startFrame, dir, loop); }
  void setEager(int eager) override { engine_.setEager(eager); }
  void push(const float* samples, int n) override { engine_.push(samples, n); }
  void finish() override { engine_.finish(); }
  int avail() override { return engine_.avail(); }
  int pull(int* idx, float* xs, float* xd, int max) override {
    // The engine's pull runs while the arguments are evaluated, so xs and xd are already filled
    // when checkedRows scans them. If it throws, the count is lost and the buffers hold rows that
    // must not be used.
    return checkedRows("zu_a2x", engine_.pull(idx, xs, xd, nullptr, max), xs, xd);
  }
  int total() override { return engine_.total(); }

 private:
  a2x::A2xEngine engine_;
};

class MotionEngineSource final : public MotionSource {
 public:
  MotionEngineSource(const std::string& dir, int threads, const std::string& ep) : engine_(dir, threads, ep) {}
  void reset(int startFrame, int dir, int loop) override { engine_.reset(startFrame, dir, loop); }
  void setEager(int eager) override { engine_.setEager(eager); }
  void push(const float* samples, int n) override { engine_.push(samples, n); }
  void finish() override { engine_.finish(); }
  int avail() override { return engine_.avail(); }
  int pull(int* idx, float* xs, float* xd, int max) override {
    return checkedRows("zu_motion", engine_.pull(idx, xs, xd, max), xs, xd);
  }
  int total() override { return engine_.total(); }

 private:
  motion::MotionEngine engine_;
};

// The family's creation text: the cause prefixed with the function name once.
std::runtime_error creationError(const char* prefix, const char* cause) {
  // A cause that already starts with the prefix is passed on as is, so the function name doesn't
  // appear twice.
  if (std::strncmp(cause, prefix, std::strlen(prefix)) == 0) return std::runtime_error(cause);
  return std::runtime_error(std::string(prefix) + cause);
}

}  // namespace

std::unique_ptr<MotionSource> createMotionSource(EngineKind kind, const std::string& dir, int threads,
                                                 const std::string& ep) {
  const char* prefix = kind == EngineKind::A2x ? "zu_a2x_create: " : "zu_motion_create: ";
  try {
    if (kind == EngineKind::Motion) return std::make_unique<MotionEngineSource>(dir, threads, ep);
    // Every kind other than Motion lands here, and ep is not used for it.
    return std::make_unique<A2xSource>(dir, threads);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and report the
    // library's own what() text.
    throw std::runtime_error(std::string(prefix) + "out of memory");
  } catch (const std::exception& e) {
    throw creationError(prefix, e.what());
  }
}

}  // namespace zu::utt
