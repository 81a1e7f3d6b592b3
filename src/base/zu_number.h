// Text to number, the same for every parser of the library (manifest, JSON members, engine meta
// files, environment switches): numbers are read in the "C" locale, so a host that switched
// LC_NUMERIC to a decimal comma still reads 1.5 as one and a half.
#pragma once

namespace zu::text {

// The decimal number at s (leading white space skipped, strtod's grammar); *end is set past the
// last character used, or to s when no number starts there.
double toDouble(const char* s, const char** end);

// The base-10 integer at s (leading white space skipped, strtoll's grammar, saturating at the
// long long range); *end as for toDouble.
long long toInteger(const char* s, const char** end);

}  // namespace zu::text
