// Retrieval kernels that score several donors per vector: the pooled term with one donor per lane
// (the index interleaved by donor), and the exact term a window row at a time. Each gives the bits
// of the per-donor scalar arithmetic; they run only where the processor converts halves itself
// with round-to-nearest-even, and callers keep the scalar path for the other targets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zu::tessera::lanes {

// Donors per group of the interleaved pooled index.
constexpr size_t kGroup = 16;

// Whether the kernels below run on this processor (they return false otherwise).
bool available();

// For tests that compare the kernels with the per-donor path on processors where every target
// has them: while set, available() answers false (objects built meanwhile take the scalar path).
void setStandAsideForTest(bool standAside);

// group: n pixels x 3 planes x kGroup donors of halves. query: 3 planes of n floats (half values),
// weight: n floats (half values). sums[j] = sum over pixels i in order of
// half(half(d_ij / 3) * weight_i), d_ij = sum over planes of |half(group_ijc - query_ci)|.
bool pooledGroupSums(const uint16_t* group, const float* query, const float* weight, size_t n, float* sums);

// Exact terms of n pixels: u[c] = w[c] * half(m_c / 3), m_c = sum over planes in order of
// |half(half(donor/255) - query)|; query: three planes of half(byte/255) values, donor: RGB bytes,
// null reading as 0.
bool exactRowTerms(const float* const query[3], const uint8_t* donor, const float* w, size_t n, float* u);

}  // namespace zu::tessera::lanes
