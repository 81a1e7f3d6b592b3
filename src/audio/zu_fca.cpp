#include "audio/zu_fca.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/zu_ort_env.h"
#include "base/zu_pool.h"

namespace zu::fca {

FcaEngine::FcaEngine(const std::string& encoder, const std::string& decoder, int threads)
    : env_(ort::makeEnv("zu_fca")), memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
  options_.SetIntraOpNumThreads(threads >= 1 ? threads : zu::pool::threads());
  options_.SetInterOpNumThreads(1);
  options_.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  encoder_ = std::make_unique<Ort::Session>(env_, encoder.c_str(), options_);
  decoder_ = std::make_unique<Ort::Session>(env_, decoder.c_str(), options_);
  window_.resize(kWindow);
  cond_.resize(kCond);
  prev_.resize(kRow);
  state_.resize(kState);
  m_.resize(kRow);
  hn_.resize(kState);
  sum_.resize(kChannels);
}

// Runs the encoder on the 8 s window that starts at video frame f0 and returns its output,
// checked to hold [L][200][768] values with at least 10 layers.
Ort::Value FcaEngine::encodeWindow(const float* audio, int n, int f0) {
  const int64_t inShape[2] = {1, kWindow};
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  const int64_t a = static_cast<int64_t>(kWindowStep) * (f0 / 100);
  const int64_t count = std::min<int64_t>(n - a, kWindow);
  std::fill(window_.begin(), window_.end(), 0.0f);
  std::memcpy(window_.data(), audio + a, static_cast<size_t>(count) * sizeof(float));
  double sum = 0.0;
  for (float x : window_) sum += x;
  const double mu = sum / kWindow;
  double sq = 0.0;
  for (float x : window_) sq += (x - mu) * (x - mu);
  const float s = std::sqrt(static_cast<float>(sq / kWindow) + 1e-7f);
  const float inv = 1.0f / s;
  const float muF = static_cast<float>(mu);
  for (float& x : window_) x = (x - muF) * inv;

  Ort::Value in = Ort::Value::CreateTensor<float>(memory_, window_.data(), window_.size(), inShape, 2);
  std::vector<Ort::Value> out = encoder_->Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
  const size_t values = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
  const size_t perLayer = static_cast<size_t>(kWindowFrames) * kChannels;
  if (values % perLayer != 0 || values / perLayer <= static_cast<size_t>(kLastLayer))
    throw std::runtime_error("audio_emb holds " + std::to_string(values) +
                             " values; expected [L][200][768] with at least 10 layers");
  return std::move(out[0]);
}

// Appends the averaged layer features of the frames window f0 is the first to reach: earlier
// windows own every frame they reached, so the frames with features are always a prefix.
void FcaEngine::appendFeatures(const float* emb, int f0, int frames) {
  const size_t perLayer = static_cast<size_t>(kWindowFrames) * kChannels;
  for (int j = (f0 == 0 ? 0 : 50); j < kWindowFrames; ++j) {
    const int t = f0 + j;
    if (t >= frames) break;
    if (t < filled_) continue;
    rows_.resize(rows_.size() + kChannels);
    float* row = rows_.data() + rows_.size() - kChannels;
    for (int c = 0; c < kChannels; ++c) {
      float acc = 0.0f;
      for (int l = kFirstLayer; l <= kLastLayer; ++l)
        acc += emb[static_cast<size_t>(l) * perLayer + static_cast<size_t>(j) * kChannels + c];
      row[c] = acc / 6.0f;
    }
    ++filled_;
  }
}

// Removes from each new frame the running mean of the frames so far loud enough to count as
// speech (energy above the 20th percentile of the energies so far), in place.
void FcaEngine::centreNewRows() {
  for (; centred_ < filled_; ++centred_) {
    const int t = centred_;
    float* row = rowOf(t);
    double sq = 0.0;
    for (int c = 0; c < kChannels; ++c) sq += static_cast<double>(row[c]) * row[c];
    const float e = static_cast<float>(std::sqrt(sq));
    sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), e), e);
    double theta = 0.0;
    if (t > 6) {
      // The 20th percentile with linear interpolation between neighbouring ranks.
      const double p = 0.2 * t;
      const size_t lo = static_cast<size_t>(std::floor(p)), hi = static_cast<size_t>(std::ceil(p));
      theta = static_cast<double>(sorted_[lo]) + static_cast<double>(sorted_[hi] - sorted_[lo]) * (p - static_cast<double>(lo));
    }
    if (static_cast<double>(e) > theta) {
      for (int c = 0; c < kChannels; ++c) sum_[static_cast<size_t>(c)] += row[c];
      ++count_;
    }
    const double div = std::max(count_, 1);
    for (int c = 0; c < kChannels; ++c) row[c] = static_cast<float>(row[c] - sum_[static_cast<size_t>(c)] / div);
  }
}

// Decodes every frame whose seven-frame window (t-1 .. t+5, clamped to the clip) is centred, then
// lets go of the rows no later window needs.
void FcaEngine::decodeReadyFrames(int frames, float* out) {
  const int64_t condShape[2] = {1, kCond};
  const int64_t rowShape[2] = {1, kRow};
  const int64_t stateShape[3] = {1, 1, kState};
  Ort::Value inputs[3] = {Ort::Value::CreateTensor<float>(memory_, cond_.data(), cond_.size(), condShape, 2),
                          Ort::Value::CreateTensor<float>(memory_, prev_.data(), prev_.size(), rowShape, 2),
                          Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), stateShape, 3)};
  Ort::Value outputs[2] = {Ort::Value::CreateTensor<float>(memory_, m_.data(), m_.size(), rowShape, 2),
                           Ort::Value::CreateTensor<float>(memory_, hn_.data(), hn_.size(), stateShape, 3)};
  const char* inNames[3] = {"cond", "prev", "h"};
  const char* outNames[2] = {"m", "hn"};
  for (; decoded_ < frames && (decoded_ + kCondRows - 2 < centred_ || centred_ == frames); ++decoded_) {
    const int t = decoded_;
    for (int k = 0; k < kCondRows; ++k) {
      const int src = std::clamp(t - 1 + k, 0, frames - 1);
      std::memcpy(&cond_[static_cast<size_t>(k) * kChannels], rowOf(src), kChannels * sizeof(float));
    }
    decoder_->Run(Ort::RunOptions{nullptr}, inNames, inputs, 3, outNames, outputs, 2);
    std::memcpy(out + static_cast<size_t>(t) * kRow, m_.data(), kRow * sizeof(float));
    std::copy(m_.begin(), m_.end(), prev_.begin());
    std::copy(hn_.begin(), hn_.end(), state_.begin());
  }
  // Rows before t - 1 of the next frame to decode are done with; drop them in batches.
  const int keepFrom = std::max(decoded_ - 1, 0);
  if (keepFrom - first_ >= kDropBatch) {
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<ptrdiff_t>(keepFrom - first_) * kChannels);
    first_ = keepFrom;
  }
}

void FcaEngine::deltas(const float* audio, int n, float* out) {
  const int frames = framesOf(n);
  rows_.clear();
  rows_.reserve(static_cast<size_t>(std::min(frames, kWindowFrames + kDropBatch + kCondRows)) * kChannels);
  first_ = filled_ = centred_ = decoded_ = 0;
  sorted_.clear();
  sorted_.reserve(static_cast<size_t>(frames));
  std::fill(sum_.begin(), sum_.end(), 0.0);
  count_ = 0;
  std::fill(prev_.begin(), prev_.end(), 0.0f);
  std::fill(state_.begin(), state_.end(), 0.0f);
  for (int f0 = 0; f0 < frames; f0 += 100) {
    const Ort::Value emb = encodeWindow(audio, n, f0);
    appendFeatures(emb.GetTensorData<float>(), f0, frames);
    centreNewRows();
    decodeReadyFrames(frames, out);
  }
  decodeReadyFrames(frames, out);
}

}  // namespace zu::fca
