// Keypoint rows from outside the library (bundle members, engine outputs, host arguments) checked
// for values that are not finite numbers, which would otherwise render as crops of NaN.
#pragma once

#include <cstddef>
#include <string>

namespace zu {

// Empty when every one of the n floats at v is finite; otherwise where the first other one sits,
// counted in rows of 63: "row 3 (float 7 of 63) is nan".
std::string nonFiniteKeypoint(const float* v, size_t n);

}  // namespace zu
