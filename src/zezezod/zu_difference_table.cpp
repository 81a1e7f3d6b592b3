/*
 * Builds the table once in a static initialiser, rounding both inputs and their difference to half
 * precision separately; the vector is deliberately leaked, so the returned pointer stays valid
 * until exit.
 */
#include "zezezod/zu_difference_table.h"

#include <cmath>
#include <vector>

#include "base/zu_half.h"

namespace zu::tessera {

const float* dTable() {
  static const std::vector<float>* table = [] {
    auto* t = new std::vector<float>(256 * 256);
    for (int a = 0; a < 256; ++a) {
      const float ha = zu::half::round(static_cast<float>(a) / 255.0f);
      for (int b = 0; b < 256; ++b) {
        const float hb = zu::half::round(static_cast<float>(b) / 255.0f);
        (*t)[a * 256 + b] = std::fabs(zu::half::round(hb - ha));
      }
    }
    return t;
  }();
  return table->data();
}

}  // namespace zu::tessera
