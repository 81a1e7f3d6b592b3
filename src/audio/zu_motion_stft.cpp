#include "audio/zu_motion_stft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "audio/zu_motion_files.h"

namespace zu::motion {
namespace {

constexpr int kHalf = kNfft / 2;  // complex points of the packed transform
constexpr int kPadded = kWinLen + 2 * kPad;

struct Twiddles {
  // Stage by stage, the half-length's twiddles e^{-2 pi i j / len} for len = 2, 4, .., 256, one
  // after the other (stage len starts at len / 2 - 1), so each butterfly group reads them in order.
  double stageCos[kHalf - 1], stageSin[kHalf - 1];
  double cos512[kHalf], sin512[kHalf];  // e^{-2 pi i k / 512}
  int reversed[kHalf];                  // 8-bit bit reversal
  Twiddles() {
    for (int len = 2; len <= kHalf; len <<= 1)
      for (int j = 0; j < len / 2; ++j) {
        stageCos[len / 2 - 1 + j] = std::cos(2.0 * M_PI * j / len);
        stageSin[len / 2 - 1 + j] = -std::sin(2.0 * M_PI * j / len);
      }
    for (int k = 0; k < kHalf; ++k) {
      cos512[k] = std::cos(2.0 * M_PI * k / kNfft);
      sin512[k] = -std::sin(2.0 * M_PI * k / kNfft);
      int r = 0;
      for (int b = 0; b < 8; ++b) r |= ((k >> b) & 1) << (7 - b);
      reversed[k] = r;
    }
  }
};

const Twiddles& twiddles() {
  static const Twiddles t;
  return t;
}

// Iterative radix-2 decimation-in-time FFT of 256 complex points, input already bit-reversed. The
// first stage needs no multiplication; later stages run their butterflies over contiguous
// twiddles.
void fft256(double* re, double* im, const Twiddles& t) {
  for (int a = 0; a < kHalf; a += 2) {
    const double xr = re[a + 1], xi = im[a + 1];
    re[a + 1] = re[a] - xr;
    im[a + 1] = im[a] - xi;
    re[a] += xr;
    im[a] += xi;
  }
  for (int len = 4; len <= kHalf; len <<= 1) {
    const int half = len >> 1;
    const double* wr = t.stageCos + half - 1;
    const double* wi = t.stageSin + half - 1;
    for (int i = 0; i < kHalf; i += len) {
      double* ar = re + i;
      double* ai = im + i;
      double* br = ar + half;
      double* bi = ai + half;
      for (int j = 0; j < half; ++j) {
        const double xr = br[j] * wr[j] - bi[j] * wi[j];
        const double xi = br[j] * wi[j] + bi[j] * wr[j];
        br[j] = ar[j] - xr;
        bi[j] = ai[j] - xi;
        ar[j] += xr;
        ai[j] += xi;
      }
    }
  }
}

}  // namespace

void realFft512Magnitudes(const double* x, double* mag) {
  const Twiddles& t = twiddles();
  double re[kHalf], im[kHalf];
  for (int n = 0; n < kHalf; ++n) {
    const int r = t.reversed[n];
    re[r] = x[2 * n];
    im[r] = x[2 * n + 1];
  }
  fft256(re, im, t);
  // Split: E_k = (Z_k + conj Z_{256-k}) / 2 (the even samples' transform), O_k = (Z_k - conj
  // Z_{256-k}) / 2i (the odd samples'); X_k = E_k + e^{-2 pi i k / 512} O_k.
  mag[0] = std::fabs(re[0] + im[0]);
  mag[kHalf] = std::fabs(re[0] - im[0]);
  for (int k = 1; k < kHalf; ++k) {
    const double zr = re[k], zi = im[k], cr = re[kHalf - k], ci = -im[kHalf - k];
    const double er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);
    const double dr = 0.5 * (zr - cr), di = 0.5 * (zi - ci);
    const double orr = di, oi = -dr;  // (dr + i di) / i
    const double wr = t.cos512[k], wi = t.sin512[k];
    const double xr = er + orr * wr - oi * wi;
    const double xi = ei + orr * wi + oi * wr;
    mag[k] = std::sqrt(xr * xr + xi * xi);
  }
}

BandProjection::BandProjection(const float* binmat) : first_(kBands, 0), count_(kBands, 0), offset_(kBands, 0) {
  for (int m = 0; m < kBands; ++m) {
    int lo = kBins, hi = -1;
    for (int k = 0; k < kBins; ++k)
      if (binmat[static_cast<size_t>(k) * kBands + m] != 0.0f) {
        lo = std::min(lo, k);
        hi = k;
      }
    offset_[m] = weights_.size();
    if (hi < 0) continue;  // an empty band sums nothing
    first_[m] = lo;
    count_[m] = hi - lo + 1;
    for (int k = lo; k <= hi; ++k) weights_.push_back(binmat[static_cast<size_t>(k) * kBands + m]);
  }
}

void BandProjection::apply(const double* mag, double* acc) const {
  for (int m = 0; m < kBands; ++m) {
    const double* wgt = weights_.data() + offset_[m];
    const double* x = mag + first_[m];
    double sum = 0.0;
    for (int i = 0; i < count_[m]; ++i) sum += wgt[i] * x[i];
    acc[m] = sum;
  }
}

void analysisBands(const float* audio, int64_t first, int64_t end, int w, const float* window,
                   const BandProjection& projection, float* bands) {
  thread_local double padded[kPadded];
  thread_local double frame[kNfft];
  thread_local double mag[kBins];
  thread_local double acc[kBands];
  const int64_t from = static_cast<int64_t>(kHop) * w - kWinBefore;
  if (std::max<int64_t>(from, 0) < first)
    throw std::runtime_error("analysis step " + std::to_string(w) + " reads sample " + std::to_string(std::max<int64_t>(from, 0)) +
                             " but the stream holds samples from " + std::to_string(first) + " on");
  double* body = padded + kPad;
  for (int i = 0; i < kWinLen; ++i) {
    const int64_t s = from + i;
    body[i] = (s >= 0 && s < end) ? static_cast<double>(audio[s - first]) : 0.0;
  }
  for (int i = 1; i <= kPad; ++i) {  // mirror without repeating the edge sample
    body[-i] = body[i];
    body[kWinLen - 1 + i] = body[kWinLen - 1 - i];
  }
  for (int t = 0; t < kStftFrames; ++t) {
    const double* src = padded + kStftHop * t;
    for (int n = 0; n < kNfft; ++n) frame[n] = src[n] * static_cast<double>(window[n]);
    realFft512Magnitudes(frame, mag);
    projection.apply(mag, acc);
    for (int m = 0; m < kBands; ++m) bands[m * kStftFrames + t] = static_cast<float>(std::log(acc[m] + 1e-8));
  }
}

}  // namespace zu::motion
