// Geometry stamp shared by every teeth piece: compose canvas, mouth window, stored band, shift margin.
#pragma once

#include <cstdint>
#include <string>

namespace zu::tessera {

namespace json {
struct JVal;
}

struct GeometryStamp {
  static constexpr int kCount = 12;
  // JSON key of each entry, in stamp order.
  static const char* const kKeys[kCount];

  int32_t canvas_w = 0;
  int32_t canvas_h = 0;
  int32_t window_x0 = 0;
  int32_t window_y0 = 0;
  int32_t window_w = 0;
  int32_t window_h = 0;
  int32_t pad = 0;
  int32_t band_r0 = 0;
  int32_t band_r1 = 0;
  int32_t band_c0 = 0;
  int32_t band_c1 = 0;
  int32_t shift_margin = 0;

  static GeometryStamp fromArray(const int32_t* v);
  void toArray(int32_t* v) const;
  int32_t at(int i) const;

  // Stored donor patch size: the band widened by the shift margin on every side.
  int32_t bandH() const { return band_r1 - band_r0 + 2 * shift_margin; }
  int32_t bandW() const { return band_c1 - band_c0 + 2 * shift_margin; }

  // Throws "teeth: GeometryStamp incoherent: ..." listing every problem.
  void validate() const;

  // Bytes of a bank of nDonors stored patches (n x bandH x bandW x 3), every factor taken in
  // full width. Throws when a factor is not positive or the bank would exceed kMaxBankBytes.
  static constexpr uint64_t kMaxBankBytes = uint64_t(1) << 34;  // 16 GiB
  uint64_t bankBytes(int64_t nDonors) const;

  // "{canvas_w=..., canvas_h=..., ...}"
  std::string describe() const;

  // Reads the 12 keys of a JSON object; `where` names the object in the error text.
  static GeometryStamp fromJson(const json::JVal& obj, const std::string& where);

  bool operator==(const GeometryStamp& o) const;
  bool operator!=(const GeometryStamp& o) const { return !(*this == o); }
};

}  // namespace zu::tessera
