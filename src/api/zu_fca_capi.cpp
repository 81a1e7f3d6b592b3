// C interface of the FCA deltas.
#include <cmath>
#include <stdexcept>
#include <string>

#include "audio/zu_fca.h"
#include "api/zu_c_boundary.h"
#include "zu/zu.h"

struct zu_fca {
  zu_fca(const char* encoder, const char* decoder, int threads) : engine(encoder, decoder, threads) {}
  zu::fca::FcaEngine engine;
};

namespace {
using Err = zu::capi::ErrorSlot<zu::capi::FcaFamily>;
}

extern "C" {

ZU_API zu_fca* zu_fca_create(const char* encoder_onnx, const char* decoder_onnx, int threads) noexcept {
  Err::clear();
  try {
    if (!encoder_onnx || !decoder_onnx) throw std::runtime_error("null model path");
    return new zu_fca(encoder_onnx, decoder_onnx, threads);
  } catch (const std::exception& e) {
    Err::set("zu_fca_create", e);
  }
  return nullptr;
}

ZU_API int zu_fca_deltas(zu_fca* f, const float* audio, int n_samples, float* out, int out_frames) noexcept {
  try {
    if (n_samples < 1) return 0;
    if (!f) throw std::runtime_error("null handle");
    if (!audio || !out) throw std::runtime_error("null audio or output buffer");
    const int frames = (n_samples + zu::fca::kHop - 1) / zu::fca::kHop;
    if (out_frames < frames)
      throw std::runtime_error("out_frames " + std::to_string(out_frames) + " is less than the " + std::to_string(frames) +
                               " frames of " + std::to_string(n_samples) + " samples");
    for (int i = 0; i < n_samples; ++i)
      if (!std::isfinite(audio[i]))
        throw std::runtime_error("sample " + std::to_string(i) + " is not a finite number — refusing to compute deltas");
    f->engine.deltas(audio, n_samples, out);
    return frames;
  } catch (const std::exception& e) {
    Err::set("zu_fca_deltas", e);
  }
  return -1;
}

ZU_API void zu_fca_destroy(zu_fca* f) noexcept { delete f; }

ZU_API const char* zu_fca_last_error(void) noexcept { return Err::get(); }

}  // extern "C"
