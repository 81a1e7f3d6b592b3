// C interface of the FCA deltas.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio/zu_fca.h"
#include "api/zu_c_boundary.h"
#include "base/zu_pool.h"
#include "zu/zu.h"

// Wraps one FCA engine in a handle and turns a block of samples into one frame of deltas per
// started hop. Creation builds the engine, and each request checks its arguments and samples
// before running it, so a refused call leaves the output buffer untouched. Failures go to the FCA
// family's own thread-local text, apart from the core family's.
struct zu_fca {
  zu_fca(const char* encoder, const char* decoder, int threads) : engine(encoder, decoder, threads) {}
  zu::fca::FcaEngine engine;
};

namespace {
using zu::capi::FcaFamily;
using zu::capi::guarded;
using Err = zu::capi::ErrorSlot<FcaFamily>;
}  // namespace

extern "C" {

ZU_API zu_fca* zu_fca_create(const char* encoder_onnx, const char* decoder_onnx, int threads) noexcept {
  return guarded<FcaFamily>("zu_fca_create", static_cast<zu_fca*>(nullptr), [&] {
    if (!encoder_onnx || !decoder_onnx) throw std::runtime_error("null model path");
    zu::pool::requireThreadBound(threads, "threads");
    return new zu_fca(encoder_onnx, decoder_onnx, threads);
  });
}

ZU_API int zu_fca_deltas(zu_fca* f, const float* audio, int n_samples, float* out, int out_frames) noexcept {
  return guarded<FcaFamily>("zu_fca_deltas", -1, [&] {
    // No samples is a success with 0 frames. It is tested before the pointers, so an empty request
    // may come with null buffers.
    if (n_samples < 1) return 0;
    if (!f) throw std::runtime_error("null handle");
    if (!audio || !out) throw std::runtime_error("null audio or output buffer");
    // Rounds up so that a partial last hop still gets a frame: with a hop of 640, 640 samples
    // would give 1 frame and 641 would give 2. The sum is 64-bit because adding kHop - 1 to a
    // large n_samples could overflow int.
    const int64_t frames64 = (static_cast<int64_t>(n_samples) + zu::fca::kHop - 1) / zu::fca::kHop;
    const int frames = static_cast<int>(frames64);
    if (out_frames < frames)
      throw std::runtime_error("out_frames " + std::to_string(out_frames) + " is less than the " + std::to_string(frames) +
                               " frames of " + std::to_string(n_samples) + " samples");
    for (int i = 0; i < n_samples; ++i)
      if (!std::isfinite(audio[i]))
        throw std::runtime_error("sample " + std::to_string(i) + " is not a finite number — refusing to compute deltas");
    f->engine.deltas(audio, n_samples, out);
    return frames;
  });
}

ZU_API void zu_fca_destroy(zu_fca* f) noexcept { Err::clear(); delete f; }

ZU_API const char* zu_fca_last_error(void) noexcept { return Err::get(); }

}  // extern "C"
