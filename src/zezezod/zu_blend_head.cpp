/*
 * Scores each candidate mouth window against a query window and mixes the candidates by per-pixel
 * softmax weights. The constructor checks the tensor sizes, sizes every scratch buffer and
 * precomputes the upsampling taps, so forward only fills memory that already exists. In forward,
 * each stage reads what the previous one wrote: pooled planes, three convolutions, full-resolution
 * logits, weights, then the blend. The stages split their work over the pool by planes or rows, so
 * no two tasks write the same element. The scratch belongs to the object, so one instance can
 * serve only one forward call at a time.
 */
#include "zezezod/zu_blend_head.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/zu_pool.h"
#include "base/zu_simd.h"

namespace zu::tessera {

namespace {

constexpr int kWidth = 16;  // hidden channels of BlendHead(16)

// 2 x 2 mean of one plane of h x w into (h/2) x (w/2).
void pool2(const float* src, int h, int w, float* dst) {
  const int h2 = h / 2, w2 = w / 2;
  for (int y = 0; y < h2; ++y) {
    const float* r0 = src + static_cast<size_t>(2 * y) * w;
    const float* r1 = r0 + w;
    float* d = dst + static_cast<size_t>(y) * w2;
    for (int x = 0; x < w2; ++x) d[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
  }
}

// Source columns and weight of bilinear upsampling by two with half-pixel centres, edges clamped.
void upsampleTaps(int outSize, int inSize, int* lo, int* hi, float* frac) {
  for (int x = 0; x < outSize; ++x) {
    // Growing 2 samples to 4 gives positions 0, 0.25, 0.75 and 1.25. The first is raised from
    // -0.25 by the clamp. The last has lo and hi both at 1, so its fraction of 0.25 has no effect.
    const float f = std::max((static_cast<float>(x) + 0.5f) * 0.5f - 0.5f, 0.0f);
    lo[x] = static_cast<int>(f);
    hi[x] = std::min(lo[x] + 1, inSize - 1);
    frac[x] = f - static_cast<float>(lo[x]);
  }
}

void requireSize(const std::vector<float>& v, size_t n, const char* name) {
  if (v.size() != n)
    throw std::runtime_error(std::string("teeth: head tensor ") + name + " holds " + std::to_string(v.size()) +
                             " values, not " + std::to_string(n) + " — not the BlendHead(16) arch");
}

}  // namespace

BlendHeadForward::BlendHeadForward(const HeadWeights& weights, int hw, int ww, int maxCount)
    : w_(weights), hw_(hw), ww_(ww), h2_(hw / 2), w2_(ww / 2), maxCount_(maxCount) {
  // The convolutions receive bare pointers, so a short tensor would be read past its end. Weight
  // counts are outputs x inputs x 9 taps, which for the first layer is 16 x 7 x 9 = 1008 values.
  requireSize(w_.cand0_w, 16 * 7 * 9, "cand.0.weight");
  requireSize(w_.cand0_b, 16, "cand.0.bias");
  requireSize(w_.cand2_w, 16 * 16 * 9, "cand.2.weight");
  requireSize(w_.cand2_b, 16, "cand.2.bias");
  requireSize(w_.cand4_w, 16 * 9, "cand.4.weight");
  requireSize(w_.cand4_b, 1, "cand.4.bias");
  if (hw < 2 || ww < 2 || hw % 2 || ww % 2)
    throw std::runtime_error("teeth: mouth window " + std::to_string(ww) + "x" + std::to_string(hw) +
                             " is not even — the blend head works at half resolution and serves even windows only");
  const size_t half = static_cast<size_t>(h2_) * w2_;
  // A maxCount below 1 still gets buffers for one candidate, but forward then refuses every count.
  const size_t cap = static_cast<size_t>(std::max(maxCount, 1));
  pooledQuery_.resize(3 * half);
  input_.resize(cap * 7 * half);
  hidden1_.resize(cap * kWidth * half);
  hidden2_.resize(cap * kWidth * half);
  logits_.resize(cap * half);
  upsampled_.resize(cap * static_cast<size_t>(hw) * ww);
  rowLo_.resize(hw);
  rowHi_.resize(hw);
  rowFrac_.resize(hw);
  colLo_.resize(ww);
  colHi_.resize(ww);
  colFrac_.resize(ww);
  // These two hold a single window rather than one per candidate, because the softmax finishes all
  // candidates of a row within one task.
  rowMax_.resize(static_cast<size_t>(hw) * ww);
  rowSum_.resize(static_cast<size_t>(hw) * ww);
  upsampleTaps(hw, h2_, rowLo_.data(), rowHi_.data(), rowFrac_.data());
  upsampleTaps(ww, w2_, colLo_.data(), colHi_.data(), colFrac_.data());
}

void BlendHeadForward::upsampleRows(const float* logits, size_t begin, size_t end) {
  const size_t full = static_cast<size_t>(hw_) * ww_;
  const size_t half = static_cast<size_t>(h2_) * w2_;
  for (size_t row = begin; row < end; ++row) {
    // Rows of all candidates are numbered in one sequence: with hw_ = 64, row 130 is row 2 of
    // candidate 2.
    const size_t i = row / hw_;
    const int y = static_cast<int>(row % hw_);
    const float* a0 = logits + i * half + static_cast<size_t>(rowLo_[y]) * w2_;
    const float* a1 = logits + i * half + static_cast<size_t>(rowHi_[y]) * w2_;
    const float wy = rowFrac_[y];
    float* out = upsampled_.data() + i * full + static_cast<size_t>(y) * ww_;
    for (int x = 0; x < ww_; ++x) {
      const int x0 = colLo_[x], x1 = colHi_[x];
      const float wx = colFrac_[x];
      // Interpolates along the two source rows first and then between them, so each output pixel
      // needs four logits.
      const float top = a0[x0] + (a0[x1] - a0[x0]) * wx;
      const float bottom = a1[x0] + (a1[x1] - a1[x0]) * wx;
      out[x] = top + (bottom - top) * wy;
    }
  }
}

void BlendHeadForward::convLayer(const float* in, int count, int cin, const std::vector<float>& w,
                                 const std::vector<float>& b, int cout, float* out, bool relu) {
  const size_t planes = static_cast<size_t>(count) * cout;
  const size_t planeSize = static_cast<size_t>(h2_) * w2_;
  const int h2 = h2_, w2 = w2_;
  // Bodies reach the pool through std::ref, so the pool's std::function holds a reference and
  // allocates nothing per frame whatever the body captures.
  // One candidate's planes at a time, so the rectifier finds them still in cache.
  const auto convPlanes = [&](size_t begin, size_t end) {
    for (size_t first = begin, last; first < end; first = last) {
      // Ends the step at the next candidate boundary or at the end of the range. With cout = 16,
      // the range 10 to 40 is handled as 10-16, 16-32 and 32-40.
      last = std::min(end, (first / cout + 1) * cout);
      zu::simd::conv3x3Range(in, count, cin, h2, w2, w.data(), b.data(), cout, out, static_cast<int>(first),
                             static_cast<int>(last));
      // Skipped for the last layer, whose logits must keep their sign for the softmax.
      if (relu)
        for (float* p = out + first * planeSize; p < out + last * planeSize; ++p) *p = std::max(*p, 0.0f);
    }
  };
  zu::pool::parallelRange(planes, 1, std::ref(convPlanes));
}

void BlendHeadForward::forward(const float* cands, int count, const float* query, const uint8_t* support,
                               float* synth, float* weights) {
  // The scratch was sized for maxCount_ candidates, so a larger count would write beyond it.
  if (count < 1 || count > maxCount_) throw std::runtime_error("teeth: blend head candidate count out of range");
  const size_t full = static_cast<size_t>(hw_) * ww_;
  const size_t half = static_cast<size_t>(h2_) * w2_;

  // The query is the same for every candidate, so it is pooled once, before the tasks that copy it
  // start.
  for (int c = 0; c < 3; ++c) pool2(query + c * full, hw_, ww_, pooledQuery_.data() + c * half);
  const auto poolInputs = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // The seven input planes are the candidate's three, the query's three, and the mean absolute
      // difference between them. Channel differences of 0.3, 0 and 0.6 give 0.3 in the last plane.
      float* in = input_.data() + i * 7 * half;
      for (int c = 0; c < 3; ++c) pool2(cands + (i * 3 + c) * full, hw_, ww_, in + c * half);
      std::copy(pooledQuery_.begin(), pooledQuery_.end(), in + 3 * half);
      for (size_t p = 0; p < half; ++p) {
        float d = std::fabs(in[p] - in[3 * half + p]);
        d = d + std::fabs(in[half + p] - in[4 * half + p]);
        d = d + std::fabs(in[2 * half + p] - in[5 * half + p]);
        in[6 * half + p] = d / 3.0f;
      }
    }
  };
  zu::pool::parallelRange(static_cast<size_t>(count), 1, std::ref(poolInputs));

  const auto convStart = std::chrono::steady_clock::now();
  // The channel count goes 7, 16, 16, 1. Each layer reads the whole output of the one before, so
  // the calls cannot be reordered or overlapped.
  convLayer(input_.data(), count, 7, w_.cand0_w, w_.cand0_b, kWidth, hidden1_.data(), true);
  convLayer(hidden1_.data(), count, kWidth, w_.cand2_w, w_.cand2_b, kWidth, hidden2_.data(), true);
  convLayer(hidden2_.data(), count, kWidth, w_.cand4_w, w_.cand4_b, 1, logits_.data(), false);
  convSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - convStart).count();
  const auto upsample = [&](size_t begin, size_t end) { upsampleRows(logits_.data(), begin, end); };
  zu::pool::parallelRange(static_cast<size_t>(count) * hw_, 4, std::ref(upsample));

  // The softmax writes only the first count maps, so the extra one is cleared here. The caller's
  // buffer must hold count + 1 maps.
  std::fill(weights + static_cast<size_t>(count) * full, weights + (static_cast<size_t>(count) + 1) * full, 0.0f);
  const float* logits = upsampled_.data();
  // A row of pixels at a time, each pixel's maximum, exponentials and sum taken over the candidates
  // in order, so the loops run along the row.
  const auto softmax = [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      const size_t p0 = row * ww_;
      float* mx = rowMax_.data() + p0;
      float* sum = rowSum_.data() + p0;
      for (int x = 0; x < ww_; ++x) {
        // A starting value far below ordinary logits, so the first candidate replaces it.
        mx[x] = -1e30f;
        sum[x] = 0.0f;
      }
      for (int i = 0; i < count; ++i) {
        const float* l = logits + i * full + p0;
        for (int x = 0; x < ww_; ++x) mx[x] = std::max(mx[x], l[x]);
      }
      for (int i = 0; i < count; ++i) {
        const float* l = logits + i * full + p0;
        float* e = weights + i * full + p0;
        for (int x = 0; x < ww_; ++x) {
          // Subtracting the maximum keeps every exponent at or below 0, so large logits do not
          // overflow, and the best candidate contributes exactly 1, so the sum is not zero. Logits
          // 100 and 98 become 1 and 0.135, then weights 0.881 and 0.119.
          e[x] = std::exp(l[x] - mx[x]);
          sum[x] += e[x];
        }
      }
      for (int i = 0; i < count; ++i) {
        float* e = weights + i * full + p0;
        for (int x = 0; x < ww_; ++x) e[x] /= sum[x];
      }
    }
  };
  zu::pool::parallelRange(static_cast<size_t>(hw_), 4, std::ref(softmax));

  // One row of one plane at a time (row = c * hw + y); outside the support the query shows.
  const auto blend = [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      const size_t c = row / hw_;
      const size_t p0 = (row % hw_) * ww_;
      float* out = synth + c * full + p0;
      // The output is cleared before the candidates and the query are read, so synth must not
      // overlap either of them.
      for (int x = 0; x < ww_; ++x) out[x] = 0.0f;
      for (int i = 0; i < count; ++i) {
        const float* w = weights + i * full + p0;
        const float* cand = cands + (static_cast<size_t>(i) * 3 + c) * full + p0;
        for (int x = 0; x < ww_; ++x) out[x] += w[x] * cand[x];
      }
      const float* q = query + c * full + p0;
      // One support map serves all three colour planes. Outside it only the picture is replaced;
      // the weight maps keep their softmax values there.
      const uint8_t* sup = support + p0;
      for (int x = 0; x < ww_; ++x)
        if (!sup[x]) out[x] = q[x];
    }
  };
  zu::pool::parallelRange(3 * static_cast<size_t>(hw_), 4, std::ref(blend));
}

}  // namespace zu::tessera
