#include "base/zu_number.h"
#include "audio/zu_a2x_meta.h"

#include "base/zu_fs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zu::a2x {
namespace {

// Position just after the colon that follows the first quoted occurrence of key, or npos.
size_t valueStart(const std::string& text, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  const size_t k = text.find(quoted);
  if (k == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', k + quoted.size());
  if (colon == std::string::npos) return std::string::npos;
  return colon + 1;
}

}  // namespace

int metaInt(const std::string& text, const char* key, int dflt) {
  const size_t p = valueStart(text, key);
  if (p == std::string::npos) return dflt;
  const char* s = text.c_str() + p;
  const char* end = nullptr;
  const long long v = text::toInteger(s, &end);  // skips leading white space itself
  if (end == s) return dflt;
  // Saturate: a value beyond int stays beyond every range check instead of wrapping into one.
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

bool metaBool(const std::string& text, const char* key, bool dflt) {
  size_t p = valueStart(text, key);
  if (p == std::string::npos) return dflt;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (text.compare(p, 4, "true") == 0) return true;
  if (text.compare(p, 5, "false") == 0) return false;
  const char* s = text.c_str() + p;
  const char* end = nullptr;
  const double v = text::toDouble(s, &end);
  if (end == s) return dflt;
  return v != 0.0;
}

bool readText(const std::string& path, std::string& out) {
  return fs::readWholeFileInto(path, out) == fs::ReadOutcome::kRead;
}

std::vector<float> readAllF32(const std::string& path) {
  std::string bytes;
  if (fs::readWholeFileInto(path, bytes) != fs::ReadOutcome::kRead) return {};
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace zu::a2x
