// Building a session's teeth borrow from the bundle's tessera members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zu {
struct Manifest;
namespace tessera {
class StreamBorrow;
}
}  // namespace zu

namespace zu::utt {

struct BorrowMembers {
  const uint8_t* bank = nullptr;
  int nDonors = 0;
  const double* cent = nullptr;
  const double* cCanon = nullptr;
  const double* aperture = nullptr;
  const int32_t* stamp = nullptr;
  const uint8_t* headPt = nullptr;
  size_t headPtLen = 0;
  const char* headJson = nullptr;
  const char* manifestJson = nullptr;
};

struct BuiltBorrow {
  std::unique_ptr<tessera::StreamBorrow> borrow;
  std::string geometry;  // the geometry description
};

// Checks and loads the members into a stream borrow for a bundle whose crop is m.crop and whose
// driver keypoints are xsTarget (NT x 63, or empty). Throws with the refusal text (without the
// function name).
BuiltBorrow buildBorrow(const BorrowMembers& in, const Manifest& m, const std::vector<float>& xsTarget);

}  // namespace zu::utt
