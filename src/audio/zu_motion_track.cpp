/*
 * Builds an utterance's motion by joining overlapping network chunks in addChunk, then hands rows
 * out through finalMotion in bulk or liveRow one at a time. Both paths average through meanHead,
 * which must see neighbours that have not been overwritten, so results go to a different buffer
 * from the one being read.
 */
#include "audio/zu_motion_track.h"

#include <algorithm>
#include <cstring>

#include "audio/zu_motion_files.h"

namespace zu::motion {
namespace {

const float* rowAt(const float* base, int first, int r) { return base + static_cast<size_t>(r - first) * kMotion; }

// The first 202 values of row f averaged over rows f - 1 .. f + 1 of [0, n), into d.
void meanHead(const float* src, int srcFirst, int n, int f, float* d) {
  // The window shrinks at the ends and the divisor with it: for n = 80, row 0 is the mean of rows
  // 0 and 1, and row 79 of rows 78 and 79.
  const int lo = std::max(f - 1, 0), hi = std::min(f + 1, n - 1);
  const float count = static_cast<float>(hi - lo + 1);
  const float* a = rowAt(src, srcFirst, lo);
  for (int i = 0; i < kHead; ++i) {
    float sum = a[i];
    for (int r = lo + 1; r <= hi; ++r) sum += rowAt(src, srcFirst, r)[i];
    d[i] = sum / count;
  }
}

}  // namespace

void smoothHead(const float* src, int srcFirst, int n, float* dst, int dstFirst, int from, int to) {
  for (int f = std::max(from, 0); f <= std::min(to, n - 1); ++f)
    meanHead(src, srcFirst, n, f, dst + static_cast<size_t>(f - dstFirst) * kMotion);
}

int addChunk(std::vector<float>& motion, int first, int n, const float* out) {
  const size_t row = kMotion;
  if (n == 0) {
    motion.resize(static_cast<size_t>(kChunk) * row);
    std::memcpy(motion.data(), out, motion.size() * sizeof(float));
    smoothHead(out, 0, kChunk, motion.data(), 0, 0, kChunk - 1);
    return kChunk;
  }
  const int grown = n + kAdvance;
  motion.resize(static_cast<size_t>(grown - first) * row);
  for (int i = 0; i < kFade; ++i) {
    // The new weight runs from 0 to 0.9, so row n - 10 stays wholly old and row n - 1 keeps a
    // tenth of the old value.
    const float a = static_cast<float>(i) / 10.0f;
    const float keep = 1.0f - a;
    float* m = &motion[static_cast<size_t>(n - kFade + i - first) * row];
    const float* o = out + static_cast<size_t>(i) * row;
    for (size_t j = 0; j < row; ++j) m[j] = keep * m[j] + a * o[j];
  }
  std::memcpy(&motion[static_cast<size_t>(n - first) * row], out + static_cast<size_t>(kFade) * row,
              static_cast<size_t>(kAdvance) * row * sizeof(float));
  // Smoothing reads rows n - 11 .. n + 1 as they are before it starts.
  const int snapFirst = std::max(n - kFade - 1, 0);
  // Averaging in place would feed finished means into the next row. For n = 80 and first = 0, rows
  // 69 to 81 are copied here and rows 70 to 80 rewritten.
  float snapshot[(kFade + 3) * kMotion];
  const int rows = std::min(n + 2, grown) - snapFirst;
  std::memcpy(snapshot, &motion[static_cast<size_t>(snapFirst - first) * row],
              static_cast<size_t>(rows) * row * sizeof(float));
  smoothHead(snapshot, snapFirst, grown, motion.data(), first, n - kFade, n);
  return grown;
}

void finalMotion(const std::vector<float>& motion, int first, int n, std::vector<float>& final) {
  const int from = firstFinalRow(first);
  final.assign(motion.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(from - first) * kMotion),
               motion.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n - first) * kMotion));
  smoothHead(motion.data(), first, n, final.data(), from, from, n - 1);
}

void liveRow(const float* motion, int first, int n, int f, float* out) {
  // Values past the head come from this copy; meanHead overwrites only the head.
  std::memcpy(out, motion + static_cast<size_t>(f - first) * kMotion, kMotion * sizeof(float));
  meanHead(motion, first, n, f, out);
}

void clampRow(float* row, const float* lo, const float* hi) {
  for (int i = 0; i < kMotion; ++i) row[i] = std::min(std::max(row[i], lo[i]), hi[i]);
}

}  // namespace zu::motion
