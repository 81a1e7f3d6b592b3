// The motion rows of an utterance: chunks of the motion network joined by cross-fade, the first
// 202 values of each row smoothed over three frames, rows clamped for emission.
#pragma once

#include <vector>

namespace zu::motion {

// dst rows f in [from, to] (clipped to the rows [0, n) that exist) get as their first 202 values
// the mean of those values over rows f - 1, f, f + 1 that exist, summed in row order. src row r
// is at src + (r - srcFirst) * 265 and must hold every neighbour read.
void smoothHead(const float* src, int srcFirst, int n, float* dst, int from, int to);

// Adds one motion-network output (80 rows) to the motion of n rows: the first chunk (n = 0) is
// taken whole and smoothed; a later one cross-fades its first 10 rows into the last 10
// ((1 - i/10) old + (i/10) new), appends the other 70 and smooths rows n - 10 .. n. Returns the
// new row count; motion grows to hold it.
int addChunk(std::vector<float>& motion, int n, const float* out);

// The final motion: every row's first 202 values smoothed over the motion before smoothing.
void finalMotion(const std::vector<float>& motion, int n, std::vector<float>& final);

// Row f as a live stream emits it: its first 202 values replaced by their mean over rows
// max(f - 1, 0) .. f + 1 of the n rows.
void liveRow(const float* motion, int n, int f, float* out);

// Every value into [lo_i, hi_i].
void clampRow(float* row, const float* lo, const float* hi);

}  // namespace zu::motion
