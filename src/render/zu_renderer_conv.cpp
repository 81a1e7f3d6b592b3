// The render call when the native convolution backend runs the director: the identity's half
// rows go straight to the backend (P rows played from video are copied first, since the video
// moves on).
#include <algorithm>

#include "render/zu_renderer_impl.h"

namespace zu {

const float* Renderer::Impl::renderConv(const int* si, const float* ks, const float* kd, int n) {
  const bool staged = identity->priorIsVideo() && !identity->hasP();
  if (staged && convPStaging.size() != size_t(n) * pCount) convPStaging.resize(size_t(n) * pCount);
  for (int i = 0; i < n; ++i) {
    convPooled[size_t(i)] = identity->pooled64(si[i]);
    const uint16_t* p = identity->P(si[i]);
    if (staged) {
      uint16_t* copy = convPStaging.data() + size_t(i) * pCount;
      std::copy(p, p + pCount, copy);
      p = copy;
    }
    convP[size_t(i)] = p;
  }
  convBackend->render(convPooled.data(), convP.data(), ks, kd, n, output.data());
  return output.data();
}

}  // namespace zu
