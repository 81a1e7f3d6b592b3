// The motion engine's speech front end before its encoder: an analysis window gathered from the
// stream, reflect padding, a 512-point FFT per STFT frame, magnitudes and the band projection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zu::motion {

// The 257 x 80 band matrix kept per band as the span of bins from its first to its last non-zero
// weight: a band sums the same terms in the same order as over all 257 bins (the skipped terms
// are exact zeros), at a fraction of the work for filter-bank matrices.
class BandProjection {
 public:
  explicit BandProjection(const float* binmat);
  // acc[m] = sum_k binmat[k][m] mag[k], in double, k ascending.
  void apply(const double* mag, double* acc) const;

 private:
  std::vector<int> first_, count_;
  std::vector<size_t> offset_;
  std::vector<double> weights_;
};

// In-place forward FFT of a real 512-point signal, computed as a 256-point complex radix-2 FFT of
// the even/odd sample pairs and one split pass. x: 512 samples in; mag: the 257 magnitudes
// |X_0| .. |X_256| out.
void realFft512Magnitudes(const double* x, double* mag);

// The log band energies [80][21] (band-major) of analysis step w of a stream of `end` samples whose
// samples from `first` on are held in audio (audio[0] is sample first): samples [640 w - 2000,
// 640 w + 4480) (zero outside the stream) reflect-padded by 256 on each side, 21 frames of 512 at
// hop 320 times the window, magnitudes, band m = ln(sum_k binmat[k][m] mag_k + 1e-8). Products,
// FFT and sums are computed in double; scratch buffers are thread-local. Throws when the window
// needs a sample before first.
void analysisBands(const float* audio, int64_t first, int64_t end, int w, const float* window,
                   const BandProjection& projection, float* bands);

}  // namespace zu::motion
