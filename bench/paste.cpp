// Paste compositor: a 512 crop into a 1920x1080 frame in Lanczos mode, against OpenCV doing the
// same work (Gaussian unsharp, inverse-mapped Lanczos-4 warp of the box the crop covers, bilinear
// mask warp and alpha blend) on the same number of threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "compose/zu_paste.h"
#include "base/zu_pool.h"
#include "bench_ratio.h"

#ifdef ZU_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Pastes one synthetic 512 crop into a full HD frame with zu::Paste and, when built with OpenCV,
// repeats the steps with OpenCV calls on the same inputs, matrix and thread count. Both benchmarks
// draw on one constant input set and composite into a private copy of the frame. Setup stays
// outside the timed loops, and main prints the ratio of the two times.
constexpr int kSide = 512, kW = 1920, kH = 1080;
const zu::Unsharp kUnsharp{1.3f, 2.0f, 13};
// A face of about 700 pixels, slightly rotated, in the middle of the frame.
const float kM[6] = {1.35f, -0.12f, 610.0f, 0.12f, 1.35f, 150.0f};

struct Inputs {
  std::vector<float> crop = std::vector<float>(size_t(3) * kSide * kSide);
  std::vector<uint8_t> mask = std::vector<uint8_t>(size_t(kSide) * kSide);
  std::vector<uint8_t> frame = std::vector<uint8_t>(size_t(kW) * kH * 3);
  Inputs() {
    std::mt19937 rng(3);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        // Distance from the crop centre, scaled so that 1 is about the edge midpoint. The mask is
        // 255 up to r = 0.85 and falls linearly to 0 at r = 1; r = 0.925 gives about 127, and the
        // corners, near 1.41, are 0.
        const float r = std::hypot(x - 255.5f, y - 255.5f) / 256.0f;
        mask[size_t(y) * kSide + x] = uint8_t(255.0f * std::min(std::max((1.0f - r) / 0.15f, 0.0f), 1.0f));
        // Planar layout, one full plane per channel, with values from 0.1 to 0.9. Both benchmarks
        // therefore pass a factor of 255 to reach the frame's byte range.
        for (int c = 0; c < 3; ++c)
          crop[size_t(c) * kSide * kSide + size_t(y) * kSide + x] = 0.5f + 0.4f * std::sin(0.05f * x + c) * std::cos(0.07f * y);
      }
    for (auto& b : frame) b = uint8_t(rng() & 255);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_ZuPaste(benchmark::State& state) {
  const Inputs& in = inputs();
  zu::Paste paste(in.mask, kSide, kUnsharp);
  // The shared inputs are const, so the frame is copied once. It is not restored between
  // iterations, which keeps that copy out of the measured time.
  std::vector<uint8_t> frame = in.frame;
  for (auto _ : state) {
    paste.composite(in.crop.data(), 255.0f, kM, frame.data(), kW, kH);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["threads"] = zu::pool::threads();
}
BENCHMARK(BM_ZuPaste)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

#ifdef ZU_BENCH_OPENCV
void BM_OpenCvPaste(benchmark::State& state) {
  const Inputs& in = inputs();
  cv::setNumThreads(zu::pool::threads());
  std::vector<cv::Mat> planes(3);
  // The Mat wraps the shared bytes without copying. The const_cast is needed for the constructor,
  // and the mask is only read.
  cv::Mat mask(kSide, kSide, CV_8U, const_cast<uint8_t*>(in.mask.data()));
  cv::Mat maskF;
  mask.convertTo(maskF, CV_32F, 1.0 / 255.0);
  std::vector<uint8_t> frameBytes = in.frame;
  cv::Mat frame(kH, kW, CV_8UC3, frameBytes.data());
  // The box the transformed crop covers, and the inverse map from that box to the crop.
  std::vector<cv::Point2f> corners{{-4, -4}, {kSide + 3.f, -4}, {-4, kSide + 3.f}, {kSide + 3.f, kSide + 3.f}};
  cv::Mat fwd = (cv::Mat_<double>(2, 3) << kM[0], kM[1], kM[2], kM[3], kM[4], kM[5]);
  std::vector<cv::Point2f> mapped;
  cv::transform(corners, mapped, fwd);
  // The corners reach about four pixels past the crop to leave room for the Lanczos-4 kernel. Here
  // the box spans roughly x 542 to 1306 and y 144 to 908; the intersection keeps it inside the
  // frame, as taking the region below requires.
  cv::Rect box = cv::boundingRect(mapped) & cv::Rect(0, 0, kW, kH);
  cv::Mat inv;
  cv::invertAffineTransform(fwd, inv);
  // Moves the inverse map's origin to the box corner, so box pixel (0, 0) samples the crop where
  // frame pixel (box.x, box.y) would. Only the translation changes.
  inv.at<double>(0, 2) += inv.at<double>(0, 0) * box.x + inv.at<double>(0, 1) * box.y;
  inv.at<double>(1, 2) += inv.at<double>(1, 0) * box.x + inv.at<double>(1, 1) * box.y;
  cv::Mat blur, sharp3, warped, alpha, roiF, out;
  for (auto _ : state) {
    for (int c = 0; c < 3; ++c) {
      cv::Mat plane(kSide, kSide, CV_32F, const_cast<float*>(in.crop.data()) + size_t(c) * kSide * kSide);
      cv::Mat scaled = plane * 255.0f;
      cv::GaussianBlur(scaled, blur, cv::Size(kUnsharp.ksize, kUnsharp.ksize), kUnsharp.sigma, kUnsharp.sigma,
                       cv::BORDER_REFLECT_101);
      // Equals scaled + amount * (scaled - blur): with amount 2, a pixel of 100 over a blur of 90
      // becomes 120. The clamp that follows removes overshoot before the warp can spread it.
      cv::addWeighted(scaled, 1.0 + kUnsharp.amount, blur, -kUnsharp.amount, 0.0, planes[size_t(c)]);
      cv::min(cv::max(planes[size_t(c)], 0.0), 255.0, planes[size_t(c)]);
    }
    cv::merge(planes, sharp3);
    // inv already maps destination to source; without WARP_INVERSE_MAP OpenCV would invert it
    // again.
    cv::warpAffine(sharp3, warped, inv, box.size(), cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    cv::warpAffine(maskF, alpha, inv, box.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    cv::Mat roi = frame(box);
    roi.convertTo(roiF, CV_32FC3);
    cv::Mat alpha3;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
    // Per-channel blend, hence the mask repeated three times: alpha 0.25 with crop 200 and frame
    // 100 gives 125. Alpha 0 outside the crop leaves the frame value.
    out = warped.mul(alpha3) + roiF.mul(cv::Scalar::all(1.0) - alpha3);
    // roi is a view of the frame with matching size and type, so this writes the rounded,
    // saturated bytes straight into frameBytes.
    out.convertTo(roi, CV_8UC3);
    benchmark::DoNotOptimize(frameBytes.data());
  }
  state.counters["threads"] = cv::getNumThreads();
}
BENCHMARK(BM_OpenCvPaste)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zu_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("paste 512 -> 1920x1080, Lanczos", "BM_ZuPaste", "BM_OpenCvPaste");
  benchmark::Shutdown();
  return 0;
}
