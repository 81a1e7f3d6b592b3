// Key scanner for "manifest.json": finds every occurrence of a key with its nesting depth and
// refuses a key that is ambiguous as a scalar. Not a JSON parser; nothing validates the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zu::manifest_key {

struct KeyHit {
  size_t pos = 0;      // byte offset of the first non-blank byte after the colon
  int32_t depth = 0;   // 1 for a key of the top-level object, more inside nested blocks
  bool scalar = false; // the value is neither an object nor an array
};

// Every occurrence of key (byte-wise equal, no unescaping) in text order.
std::vector<KeyHit> keyHits(const std::string& json, const char* key);

// Value position of the one unambiguous scalar occurrence of key: the single top-level scalar,
// else the single scalar at any depth. npos when there is none. Throws the AMBIGUOUS message
// when two or more candidates compete.
size_t scalarValuePos(const std::string& json, const char* key);

// Value of an optional top-level string key: counts only when the value begins with a double
// quote right at the value position, and runs to the next double quote (no escape processing).
// Two or more top-level scalar occurrences throw the AMBIGUOUS message.
std::optional<std::string> topLevelString(const std::string& json, const char* key);

// The AMBIGUOUS message for key given the byte offsets of the competing occurrences.
std::string ambiguityMessage(const char* key, const std::vector<size_t>& positions);

}  // namespace zu::manifest_key
