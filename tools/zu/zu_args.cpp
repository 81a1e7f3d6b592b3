/*
 * Splits argv once, in the constructor, into positional words and a map from option name to raw
 * text; the getters convert that text to numbers only when called. An unknown, repeated or
 * valueless option therefore throws at construction, but a malformed number throws only when its
 * getter runs. The numeric getters share the two strict readers, and the list getters first cut
 * their text at commas.
 */
#include "zu_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zu::tool {
namespace {

// Returns at least one item, none of them empty: "0,3" gives "0" and "3", while "", "1,,2" and
// "1," throw. After a trailing comma, start equals the text's size, which substr accepts, yielding
// the empty item that is refused.
std::vector<std::string> splitCommas(const std::string& name, const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (items.back().empty()) throw UsageError(name + " has an empty item in '" + text + "'");
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

}  // namespace

bool readInteger(const std::string& text, long long& out) {
  // strtoll skips leading whitespace, so the end check below would let " 5" through.
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but never clears it, so a stale value would reject a
  // good number.
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

bool readNumber(const std::string& text, double& out) {
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // strtod also parses "inf" and "nan" without an error, hence the finiteness test.
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

CommandLine::CommandLine(int argc, char** argv, int first, std::initializer_list<OptionSpec> known) {
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    // Only a double dash marks an option, so "-5" is positional here and can serve as an option's
    // value below.
    if (word.rfind("--", 0) != 0) {
      positional_.push_back(word);
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& k : known)
      if (word == k.name) spec = &k;
    if (spec == nullptr) throw UsageError("unknown option " + word);
    if (values_.count(word)) throw UsageError("option " + word + " given twice");
    if (!spec->takesValue) {
      // The empty entry makes has() true for a flag and lets the duplicate check catch its
      // repetition.
      values_[word] = "";
      continue;
    }
    if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
      throw UsageError("option " + word + " needs a value");
    values_[word] = argv[++i];
  }
}

void CommandLine::expectPositional(size_t n, const char* names) const {
  if (positional_.size() != n)
    throw UsageError(std::string("expected ") + names + " (" + std::to_string(n) + " arguments), got " +
                     std::to_string(positional_.size()));
}

std::string CommandLine::text(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// The fallback is returned as given, without a check against lo and hi.
int CommandLine::integer(const std::string& name, int fallback, int lo, int hi) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  long long v = 0;
  // The range is tested on the long long, before narrowing to int could change the value.
  if (!readInteger(it->second, v) || v < lo || v > hi)
    throw UsageError(name + " expects an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", got '" + it->second + "'");
  return int(v);
}

double CommandLine::number(const std::string& name, double fallback) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  double v = 0;
  if (!readNumber(it->second, v)) throw UsageError(name + " expects a number, got '" + it->second + "'");
  return v;
}

std::vector<int> CommandLine::indexList(const std::string& name) const {
  std::vector<int> out;
  const auto it = values_.find(name);
  if (it == values_.end()) return out;
  for (const std::string& item : splitCommas(name, it->second)) {
    long long v = 0;
    // The upper bound keeps the cast to int lossless.
    if (!readInteger(item, v) || v < 0 || v > 1000000000)
      throw UsageError(name + " expects frame numbers >= 0 separated by commas, got '" + item + "' in '" +
                       it->second + "'");
    out.push_back(int(v));
  }
  return out;
}

std::vector<double> CommandLine::numberList(const std::string& name) const {
  std::vector<double> out;
  const auto it = values_.find(name);
  if (it == values_.end()) return out;
  for (const std::string& item : splitCommas(name, it->second)) {
    double v = 0;
    if (!readNumber(item, v) || v < 0)
      throw UsageError(name + " expects times in seconds >= 0 separated by commas, got '" + item + "' in '" +
                       it->second + "'");
    out.push_back(v);
  }
  return out;
}

}  // namespace zu::tool
