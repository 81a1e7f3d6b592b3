/*
 * Parses numbers with strtod_l and strtoll_l, passing an explicit locale so that the process-wide
 * setting plays no part.
 */
#include "base/zu_number.h"

#include <locale.h>
#include <stdlib.h>

namespace zu::text {
namespace {

locale_t cLocale() {
  // Created on first use and kept for the life of the process.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

}  // namespace

double toDouble(const char* s, const char** end) {
  char* stop = nullptr;
  const double v = strtod_l(s, &stop, cLocale());
  if (end) *end = stop;
  return v;
}

long long toInteger(const char* s, const char** end) {
  char* stop = nullptr;
  const long long v = strtoll_l(s, &stop, 10, cLocale());
  if (end) *end = stop;
  return v;
}

}  // namespace zu::text
