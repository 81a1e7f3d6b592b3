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
}

void FcaEngine::features(const float* audio, int n, int frames) {
  feat_.assign(static_cast<size_t>(frames) * kChannels, 0.0f);
  std::vector<char> filled(static_cast<size_t>(frames), 0);
  const int64_t inShape[2] = {1, kWindow};
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  for (int f0 = 0; f0 < frames; f0 += 100) {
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
    const float* emb = out[0].GetTensorData<float>();
    for (int j = (f0 == 0 ? 0 : 50); j < kWindowFrames; ++j) {
      const int t = f0 + j;
      if (t >= frames) break;
      if (filled[static_cast<size_t>(t)]) continue;
      float* row = &feat_[static_cast<size_t>(t) * kChannels];
      for (int c = 0; c < kChannels; ++c) {
        float acc = 0.0f;
        for (int l = kFirstLayer; l <= kLastLayer; ++l) acc += emb[static_cast<size_t>(l) * perLayer + static_cast<size_t>(j) * kChannels + c];
        row[c] = acc / 6.0f;
      }
      filled[static_cast<size_t>(t)] = 1;
    }
  }
}

void FcaEngine::centre(int frames) {
  std::vector<float> energy(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    double sq = 0.0;
    const float* row = &feat_[static_cast<size_t>(t) * kChannels];
    for (int c = 0; c < kChannels; ++c) sq += static_cast<double>(row[c]) * row[c];
    energy[static_cast<size_t>(t)] = static_cast<float>(std::sqrt(sq));
  }
  centred_.resize(feat_.size());
  std::vector<double> sum(kChannels, 0.0);
  std::vector<float> sorted;  // energies of frames 0..t, ascending
  sorted.reserve(static_cast<size_t>(frames));
  int count = 0;
  for (int t = 0; t < frames; ++t) {
    const float e = energy[static_cast<size_t>(t)];
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), e), e);
    double theta = 0.0;
    if (t > 6) {
      // The 20th percentile with linear interpolation between neighbouring ranks.
      const double p = 0.2 * t;
      const size_t lo = static_cast<size_t>(std::floor(p)), hi = static_cast<size_t>(std::ceil(p));
      theta = static_cast<double>(sorted[lo]) + static_cast<double>(sorted[hi] - sorted[lo]) * (p - static_cast<double>(lo));
    }
    const float* row = &feat_[static_cast<size_t>(t) * kChannels];
    if (static_cast<double>(e) > theta) {
      for (int c = 0; c < kChannels; ++c) sum[static_cast<size_t>(c)] += row[c];
      ++count;
    }
    const double div = std::max(count, 1);
    float* out = &centred_[static_cast<size_t>(t) * kChannels];
    for (int c = 0; c < kChannels; ++c) out[c] = static_cast<float>(row[c] - sum[static_cast<size_t>(c)] / div);
  }
}

void FcaEngine::deltas(const float* audio, int n, float* out) {
  const int frames = framesOf(n);
  features(audio, n, frames);
  centre(frames);

  std::fill(prev_.begin(), prev_.end(), 0.0f);
  std::fill(state_.begin(), state_.end(), 0.0f);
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
  for (int t = 0; t < frames; ++t) {
    for (int k = 0; k < kCondRows; ++k) {
      const int src = std::clamp(t - 1 + k, 0, frames - 1);
      std::memcpy(&cond_[static_cast<size_t>(k) * kChannels], &centred_[static_cast<size_t>(src) * kChannels],
                  kChannels * sizeof(float));
    }
    decoder_->Run(Ort::RunOptions{nullptr}, inNames, inputs, 3, outNames, outputs, 2);
    std::memcpy(out + static_cast<size_t>(t) * kRow, m_.data(), kRow * sizeof(float));
    prev_ = m_;
    state_ = hn_;
  }
}

}  // namespace zu::fca
