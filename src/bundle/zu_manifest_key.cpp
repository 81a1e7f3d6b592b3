/*
 * Finds keys in JSON text by scanning bytes, without building a tree. keyHits makes one pass and
 * records each match with its depth; scalarValuePos and topLevelString then choose among the hits
 * and throw when more than one qualifies. The positions returned are offsets into the caller's
 * text, from which the caller parses the value.
 */
#include "bundle/zu_manifest_key.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace zu::manifest_key {
namespace {

// The cast matters: isspace is undefined for a negative char, which UTF-8 bytes can be.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skipBlanks(const std::string& s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

std::vector<size_t> positionsOf(const std::vector<KeyHit>& hits) {
  std::vector<size_t> out;
  out.reserve(hits.size());
  for (const KeyHit& h : hits) out.push_back(h.pos);
  return out;
}

}  // namespace

// In {"a":{"W":3},"W":5} the key W gives two hits: position 10 at depth 2 and position 17 at depth
// 1. Strings are stepped over whole, so brackets inside them do not change the depth.
std::vector<KeyHit> keyHits(const std::string& json, const char* key) {
  const size_t keyLen = std::strlen(key);
  std::vector<KeyHit> hits;
  int32_t depth = 0;
  size_t i = 0;
  const size_t n = json.size();
  while (i < n) {
    const char c = json[i];
    if (c == '[' || c == '{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // A string: find its closing quote, a backslash skipping the byte after it.
    const size_t open = i;
    size_t j = open + 1;
    while (j < n && json[j] != '"') j += (json[j] == '\\') ? 2 : 1;
    // j may be n + 1 after a backslash as the last byte, hence >= and not ==.
    if (j >= n) break;  // the text ends inside the string
    const size_t close = j;
    const size_t after = skipBlanks(json, close + 1);
    // Only a string followed by a colon is a key; a string value equal to key is passed over.
    if (after < n && json[after] == ':') {
      const size_t len = close - open - 1;
      if (len == keyLen && json.compare(open + 1, len, key) == 0) {
        KeyHit hit;
        hit.depth = depth;
        hit.pos = skipBlanks(json, after + 1);
        // A colon at the very end gives pos == n and scalar false, so the lookups below never
        // index past the text.
        hit.scalar = hit.pos < n && json[hit.pos] != '[' && json[hit.pos] != '{';
        hits.push_back(hit);
      }
    }
    // Resumes right after the key, not after its value, so that keys nested in the value are found
    // too.
    i = close + 1;
  }
  return hits;
}

std::string ambiguityMessage(const char* key, const std::vector<size_t>& positions) {
  std::string msg = "manifest: key \"";
  msg += key;
  msg += "\" is AMBIGUOUS — ";
  msg += std::to_string(positions.size());
  msg += " scalar occurrences (";
  for (size_t k = 0; k < positions.size(); ++k) {
    if (k) msg += ", ";
    msg += "byte " + std::to_string(positions[k]);
  }
  msg +=
      "). A loader that picks one silently installs a number nobody checks. Rename the colliding key "
      "(a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, "
      "crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, "
      "M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.";
  return msg;
}

// A single top-level scalar wins over nested ones: for {"a":{"W":3},"W":5} the result is 17.
// Without a top-level one, a single nested scalar is taken, and two of them throw even when their
// values are equal.
size_t scalarValuePos(const std::string& json, const char* key) {
  std::vector<KeyHit> scalars;
  std::vector<KeyHit> topLevel;
  for (const KeyHit& h : keyHits(json, key)) {
    if (!h.scalar) continue;
    scalars.push_back(h);
    if (h.depth == 1) topLevel.push_back(h);
  }
  if (topLevel.size() == 1) return topLevel[0].pos;
  if (topLevel.size() >= 2) throw std::runtime_error(ambiguityMessage(key, positionsOf(topLevel)));
  if (scalars.size() == 1) return scalars[0].pos;
  if (scalars.size() >= 2) throw std::runtime_error(ambiguityMessage(key, positionsOf(scalars)));
  return std::string::npos;
}

// Unlike scalarValuePos, it does not fall back on nested keys. A number or an unclosed string
// gives nullopt, not an error.
std::optional<std::string> topLevelString(const std::string& json, const char* key) {
  std::vector<KeyHit> topLevel;
  for (const KeyHit& h : keyHits(json, key))
    if (h.scalar && h.depth == 1) topLevel.push_back(h);
  if (topLevel.empty()) return std::nullopt;
  if (topLevel.size() >= 2) throw std::runtime_error(ambiguityMessage(key, positionsOf(topLevel)));
  const size_t pos = topLevel[0].pos;
  if (json[pos] != '"') return std::nullopt;
  const size_t end = json.find('"', pos + 1);
  if (end == std::string::npos) return std::nullopt;
  return json.substr(pos + 1, end - pos - 1);
}

}  // namespace zu::manifest_key
