/*
 * Converts a stamp between its named fields, a flat integer array, a JSON object and a text form,
 * and checks that its numbers fit together. Conversions and comparison walk one index through the
 * key table and the member-pointer table, so a stamp has a single order everywhere. Neither
 * fromArray nor fromJson checks coherence; that is left to a separate call to validate.
 */
#include "zezezod/zu_geometry_stamp.h"

#include <stdexcept>
#include <vector>

#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_tessera_num.h"

namespace zu::tessera {

const char* const GeometryStamp::kKeys[GeometryStamp::kCount] = {
    "canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
    "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};

namespace {
// One table of member pointers keeps the order in a single place.
using Field = int32_t GeometryStamp::*;
// Entry i must name the same field as kKeys[i]. A swap in just one of the tables would load JSON
// values into the wrong fields without an error.
constexpr Field kFields[GeometryStamp::kCount] = {
    &GeometryStamp::canvas_w, &GeometryStamp::canvas_h, &GeometryStamp::window_x0, &GeometryStamp::window_y0,
    &GeometryStamp::window_w, &GeometryStamp::window_h, &GeometryStamp::pad,       &GeometryStamp::band_r0,
    &GeometryStamp::band_r1,  &GeometryStamp::band_c0,  &GeometryStamp::band_c1,   &GeometryStamp::shift_margin};
}  // namespace

GeometryStamp GeometryStamp::fromArray(const int32_t* v) {
  GeometryStamp s;
  for (int i = 0; i < kCount; ++i) s.*kFields[i] = v[i];
  return s;
}

void GeometryStamp::toArray(int32_t* v) const {
  for (int i = 0; i < kCount; ++i) v[i] = this->*kFields[i];
}

int32_t GeometryStamp::at(int i) const { return this->*kFields[i]; }

bool GeometryStamp::operator==(const GeometryStamp& o) const {
  for (int i = 0; i < kCount; ++i)
    if (this->*kFields[i] != o.*kFields[i]) return false;
  return true;
}

// Collects the problems instead of stopping at the first, so one exception reports them together.
void GeometryStamp::validate() const {
  // 64-bit sums: hostile stamps must not overflow into a pass.
  const int64_t x0 = window_x0, y0 = window_y0, ww = window_w, wh = window_h, p = pad, m = shift_margin;
  std::vector<const char*> problems;
  if (window_w < 1 || window_h < 1) problems.push_back("window dims must be positive");
  if (x0 < 0 || x0 + ww > canvas_w) problems.push_back("window x-range escapes canvas");
  if (y0 < 0 || y0 + wh > canvas_h) problems.push_back("window y-range escapes canvas");
  if (band_r0 < 0 || band_r1 <= band_r0 || band_r1 > window_h) problems.push_back("band rows escape window");
  if (band_c0 < 0 || band_c1 <= band_c0 || band_c1 > window_w) problems.push_back("band cols escape window");
  if (shift_margin < 0 || pad < 1) {
    problems.push_back("pad/shift_margin must be positive");
  } else {
    // The stored patch is the band grown by the margin, and it must lie inside the window grown by
    // the pad. With pad 4, band_r0 2 and margin 6 it starts at row 0, which passes; margin 7 would
    // start at -1.
    if (p + band_r0 < m || p + band_r1 + m > wh + 2 * p) problems.push_back("stored band rows escape patch");
    if (p + band_c0 < m || p + band_c1 + m > ww + 2 * p) problems.push_back("stored band cols escape patch");
  }
  if (problems.empty()) return;
  std::string msg = "teeth: GeometryStamp incoherent:";
  for (const char* q : problems) {
    msg += " ";
    msg += q;
    msg += ";";
  }
  throw std::runtime_error(msg);
}

uint64_t GeometryStamp::bankBytes(int64_t nDonors) const {
  const int64_t h = static_cast<int64_t>(band_r1) - band_r0 + 2LL * shift_margin;
  const int64_t w = static_cast<int64_t>(band_c1) - band_c0 + 2LL * shift_margin;
  const std::string what = std::to_string(nDonors) + " donors with stored patches of " + std::to_string(h) + "x" +
                           std::to_string(w);
  if (nDonors < 0 || h < 1 || w < 1)
    throw std::runtime_error("teeth: a bank of " + what + " has no size — refusing the bank");
  // Multiplied in 128 bits because the product can exceed 64 before the limit is tested. For
  // example, 1000 donors of 100x200 take 60,000,000 bytes; a bank of exactly kMaxBankBytes is
  // still accepted.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(nDonors) * static_cast<uint64_t>(h) *
                                  static_cast<uint64_t>(w) * 3u;
  if (bytes > kMaxBankBytes)
    throw std::runtime_error("teeth: a bank of " + what + " needs more than the " +
                             std::to_string(kMaxBankBytes >> 30) + " GiB a bank may hold — refusing the bank");
  return static_cast<uint64_t>(bytes);
}

std::string GeometryStamp::describe() const {
  std::string s = "{";
  for (int i = 0; i < kCount; ++i) {
    if (i) s += ", ";
    s += kKeys[i];
    s += "=";
    s += std::to_string(at(i));
  }
  return s + "}";
}

// Stops at the first key that is absent or not a number; keys outside the table are ignored.
GeometryStamp GeometryStamp::fromJson(const json::JVal& obj, const std::string& where) {
  GeometryStamp s;
  for (int i = 0; i < kCount; ++i) {
    const json::JVal* v = obj.find(kKeys[i]);
    if (!v || !v->isNumber())
      throw std::runtime_error("teeth: " + where + " lacks numeric '" + std::string(kKeys[i]) + "'");
    s.*kFields[i] = truncToI32(v->num);
  }
  return s;
}

}  // namespace zu::tessera
