// The motion rows of an utterance: chunks of the motion network joined by cross-fade, the first
// 202 values of each row smoothed over three frames, rows clamped for emission.
#pragma once

#include <vector>

namespace zu::motion {

// Motion buffers hold rows [first, n) of an utterance: row r is at base + (r - first) * 265, so
// row indices stay those of the whole utterance after a live stream lets go of its front rows.

// dst rows f in [from, to] (clipped to the rows [0, n) that exist) get as their first 202 values
// the mean of those values over rows f - 1, f, f + 1 that exist, summed in row order. src row r
// is at src + (r - srcFirst) * 265 and must hold every neighbour read; dst row f is at
// dst + (f - dstFirst) * 265.
void smoothHead(const float* src, int srcFirst, int n, float* dst, int dstFirst, int from, int to);

// Adds one motion-network output (80 rows) to the motion holding rows [first, n): the first
// chunk (n = 0) is taken whole and smoothed; a later one cross-fades its first 10 rows into the
// last 10 ((1 - i/10) old + (i/10) new), appends the other 70 and smooths rows n - 10 .. n (it
// reads rows from n - 11 on, so first <= n - 11). Returns the new row count; motion grows to hold it.
int addChunk(std::vector<float>& motion, int first, int n, const float* out);

// The first row finalMotion can build exactly from motion holding rows from first on: row 0 when
// nothing was let go, else first + 1 (smoothing row first would read row first - 1).
inline int firstFinalRow(int first) { return first == 0 ? 0 : first + 1; }

// The final motion: rows [firstFinalRow(first), n), each row's first 202 values smoothed over
// the motion (rows [first, n)) before smoothing.
void finalMotion(const std::vector<float>& motion, int first, int n, std::vector<float>& final);

// Row f as a live stream emits it: its first 202 values replaced by their mean over rows
// max(f - 1, 0) .. f + 1 of the n rows; motion holds rows from first <= max(f - 1, 0) on.
void liveRow(const float* motion, int first, int n, int f, float* out);

// Every value into [lo_i, hi_i].
void clampRow(float* row, const float* lo, const float* hi);

}  // namespace zu::motion
