// C interface of the offline stream runner: a bundle context, the FCA engine and the bundle's
// target keypoints; a run computes every delta, plans the frames and hands them to the runner,
// whose stages are the context's own render and paste calls.
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/zu_c_boundary.h"
#include "api/zu_context.h"
#include "bundle/zu_members.h"
#include "base/zu_log.h"
#include "base/zu_pool.h"
#include "session/zu_stream.h"
#include "session/zu_stream_plan.h"
#include "zu/zu.h"

namespace {

using zu::capi::StreamFamily;
using Err = zu::capi::ErrorSlot<StreamFamily>;

struct CtxDeleter {
  void operator()(zu_ctx* c) const { zu_destroy(c); }
};
struct FcaDeleter {
  void operator()(zu_fca* f) const { zu_fca_destroy(f); }
};

// The stream entry's own name, then the inner call's last error, which names the inner call:
// "zu_stream_create: zu_create: manifest: missing key W".
void setInnerFailure(const char* entry, const char* inner, const char* innerText) {
  Err::set(entry, innerText != nullptr && *innerText != '\0' ? innerText : (std::string(inner) + ": failed").c_str());
}

}  // namespace

// Members are destroyed in reverse order: targets, FCA engine, then the context.
struct zu_stream {
  std::unique_ptr<zu_ctx, CtxDeleter> ctx;
  std::unique_ptr<zu_fca, FcaDeleter> fca;
  std::vector<float> xsTarget;  // NT rows of 63 floats
  int nt = 0, width = 0, height = 0, crop = 0;
  unsigned skipFrames = 0;
  float deltaScale = 1.0f;
  std::atomic<bool> running{false};
};

namespace {

// The runner's stages on a stream's context: zu_render_kp_crop on the render thread,
// zu_paste_crop and the host's callback on the calling thread.
class ContextStages : public zu::stream::StreamStages {
 public:
  ContextStages(zu_stream& s, zu_stream_frame_fn onFrame, void* user) : s_(s), onFrame_(onFrame), user_(user) {}
  int cropSide() const override { return s_.crop; }
  size_t frameBytes() const override { return size_t(s_.width) * size_t(s_.height) * 3; }
  const float* render(int si, const float* xs, const float* xd) override {
    const float* crop = zu_render_kp_crop(s_.ctx.get(), si, xs, xd);
    if (crop == nullptr) keepFailure("rendering driver frame", si);
    return crop;
  }
  bool paste(int si, const float* crop, uint8_t* frame) override {
    if (zu_paste_crop(s_.ctx.get(), si, crop, frame, frameBytes()) == 1) return true;
    keepFailure("pasting into driver frame", si);
    return false;
  }
  // Written by the thread whose stage failed, read once the run has joined its render thread.
  std::string failure() const override {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
  }
  void deliver(int u, const uint8_t* frame) override {
    if (onFrame_ != nullptr) onFrame_(user_, u, frame, s_.width, s_.height);
  }

 private:
  // The context's last error belongs to the failing stage's thread: taken here, where it is set.
  void keepFailure(const char* what, int si) {
    const std::string text = std::string(what) + " " + std::to_string(si) + ": " + zu_last_error();
    zu::log::warn("[zu] zu_stream_run: %s\n", text.c_str());
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failure_.empty()) failure_ = text;
  }

  zu_stream& s_;
  zu_stream_frame_fn onFrame_;
  void* user_;
  mutable std::mutex failureMutex_;
  std::string failure_;
};

// Marks a stream as running for the life of one run; refuses a second run at the same time.
class RunClaim {
 public:
  explicit RunClaim(std::atomic<bool>& running) : running_(running) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true))
      throw std::runtime_error("another run is in progress on this stream — refusing to start a second one");
  }
  ~RunClaim() { running_.store(false); }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;

 private:
  std::atomic<bool>& running_;
};

}  // namespace

extern "C" {

ZU_API zu_stream* zu_stream_create(const char* bundle_dir, const char* encoder_onnx, int threads,
                                   unsigned skip_frames, float delta_scale) noexcept {
  return zu_stream_create_director(bundle_dir, encoder_onnx, "render", threads, "", skip_frames, delta_scale);
}

ZU_API zu_stream* zu_stream_create_director(const char* bundle_dir, const char* encoder_onnx, const char* model_key,
                                            int threads, const char* ep, unsigned skip_frames,
                                            float delta_scale) noexcept {
  return zu::capi::guarded<StreamFamily>("zu_stream_create", static_cast<zu_stream*>(nullptr), [&]() -> zu_stream* {
    if (!std::isfinite(delta_scale))
      throw std::runtime_error("delta_scale " + std::to_string(delta_scale) +
                               " is not a finite number — refusing to create a stream");
    zu::pool::requireThreadBound(threads, "threads");
    auto s = std::make_unique<zu_stream>();
    const char* key = model_key != nullptr && *model_key != '\0' ? model_key : "render";
    s->ctx.reset(zu_create(bundle_dir, key, threads, ep != nullptr ? ep : ""));
    if (!s->ctx) {
      setInnerFailure("zu_stream_create", "zu_create", zu_last_error());
      return nullptr;
    }
    s->nt = zu_nt(s->ctx.get());
    s->width = zu_width(s->ctx.get());
    s->height = zu_height(s->ctx.get());
    s->crop = zu_crop(s->ctx.get());
    if (encoder_onnx == nullptr) throw std::runtime_error("NULL encoder_onnx");
    // Members are read from the directory the context resolved (a container is unwrapped there).
    const std::string& dir = s->ctx->manifest.dir;
    const std::string decoder = zu::resolveMember(dir, "fca_stream.onnx");
    s->fca.reset(zu_fca_create(encoder_onnx, decoder.c_str(), threads));
    if (!s->fca) {
      setInnerFailure("zu_stream_create", "zu_fca_create", zu_fca_last_error());
      return nullptr;
    }
    s->xsTarget = zu::stream::readTargetKeypoints(dir, s->nt);
    s->skipFrames = skip_frames;
    s->deltaScale = delta_scale;
    return s.release();
  });
}

ZU_API int zu_stream_run(zu_stream* s, const float* audio, int n_samples, zu_stream_frame_fn on_frame,
                         void* user) noexcept {
  return zu::capi::guarded<StreamFamily>("zu_stream_run", -1, [&]() -> int {
    if (s == nullptr) throw std::runtime_error("NULL stream");
    if (n_samples < 0)
      throw std::runtime_error("n_samples " + std::to_string(n_samples) + " is negative — refusing to run");
    RunClaim claim(s->running);
    const int T = zu::stream::framesOfSamples(n_samples);
    std::vector<float> deltas(size_t(T) * zu::stream::kKeypointFloats, 0.0f);
    if (zu_fca_deltas(s->fca.get(), audio, n_samples, deltas.data(), T) != T) {
      setInnerFailure("zu_stream_run", "zu_fca_deltas", zu_fca_last_error());
      return -1;
    }
    const zu::stream::KeypointPlan plan =
        zu::stream::planStreamFrames(std::move(deltas), T, s->xsTarget.data(), s->nt, s->skipFrames, s->deltaScale);
    ContextStages stages(*s, on_frame, user);
    const int delivered = zu::stream::runStream(plan, stages);
    Err::clear();  // a call refused from inside the callback (a nested run) left its text here
    return delivered;
  });
}

ZU_API int zu_stream_width(const zu_stream* s) noexcept { return s ? s->width : 0; }
ZU_API int zu_stream_height(const zu_stream* s) noexcept { return s ? s->height : 0; }

ZU_API void zu_stream_destroy(zu_stream* s) noexcept { delete s; }

ZU_API const char* zu_stream_last_error(void) noexcept { return Err::get(); }

}  // extern "C"
