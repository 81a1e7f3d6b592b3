// Small helpers shared by the engine's ONNX Runtime custom-operator kernels.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <exception>
#include <utility>

namespace zu {

inline constexpr int kBandRows = 16;

// Runs body(y0, y1) over bands of kBandRows rows of an image of `rows` rows on the kernel
// context's intra-operator threads.
template <class Body>
void forEachRowBand(const Ort::KernelContext& ctx, int rows, Body&& body) {
  if (rows <= 0) return;
  struct Job {
    Body* body;
    int rows;
  } job{&body, rows};
  const size_t bands = (size_t(rows) + kBandRows - 1) / kBandRows;
  ctx.ParallelFor(
      [](void* user, size_t b) {
        Job* j = static_cast<Job*>(user);
        const int y0 = int(b) * kBandRows;
        const int y1 = y0 + kBandRows < j->rows ? y0 + kBandRows : j->rows;
        (*j->body)(y0, y1);
      },
      bands, 0, &job);
}

// Turns exceptions from a kernel body into an ONNX Runtime status.
template <class Fn>
OrtStatusPtr statusOf(Fn&& fn) {
  try {
    fn();
    return nullptr;
  } catch (const Ort::Exception& e) {
    return Ort::Status(e).release();
  } catch (const std::exception& e) {
    return Ort::Status(e).release();
  }
}

}  // namespace zu
