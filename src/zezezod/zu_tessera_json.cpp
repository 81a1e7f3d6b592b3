/*
 * Recursive-descent JSON reader that builds a tree of JVal. val() skips blanks and picks a helper
 * by the next character; object() and array() call val() again for their members. The helpers
 * share the cursor p_: each starts on the first character of its value and leaves p_ just behind
 * what it consumed. Structural errors throw std::runtime_error.
 */
#include "base/zu_number.h"
#include "zezezod/zu_tessera_json.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zu::tessera::json {

namespace {
// Deep nesting would exhaust the stack before any teeth file could be that deep.
constexpr int kMaxDepth = 512;
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Linear search in file order. The pointer refers into obj, so it lasts only while this value is
// neither changed nor destroyed.
const JVal* JVal::find(const std::string& key) const {
  if (kind != kObject) return nullptr;
  for (const auto& kv : obj)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

const JVal& JVal::req(const std::string& key) const {
  const JVal* v = find(key);
  if (!v) throw std::runtime_error("teeth: member JSON lacks key '" + key + "'");
  return *v;
}

void JParser::skipBlanks() {
  while (p_ < end_ && isBlank(*p_)) ++p_;
}

JVal JParser::val() {
  skipBlanks();
  if (p_ >= end_) throw std::runtime_error("teeth: JSON truncated");
  const char c = *p_;
  if (c == '{') return object();
  if (c == '[') return array();
  if (c == '"') {
    JVal v;
    v.kind = JVal::kString;
    v.str = string();
    return v;
  }
  if (c == 't') {
    JVal v;
    v.kind = JVal::kBool;
    v.b = true;
    return literal("true", v);
  }
  if (c == 'f') {
    JVal v;
    v.kind = JVal::kBool;
    return literal("false", v);
  }
  if (c == 'n') return literal("null", JVal{});
  // Whatever matched no other kind is tried as a number, so a stray character fails there.
  return number();
}

JVal JParser::literal(const char* word, JVal v) {
  // Matched by the leading letter; the rest of the word is consumed as far as it agrees.
  for (const char* w = word; *w && p_ < end_ && *p_ == *w; ++w) ++p_;
  return v;
}

JVal JParser::object() {
  // Objects and arrays count into the same depth_, so mixed nesting is bounded too: 512 levels
  // pass and the next one throws. Each normal return has to undo the increment, or siblings would
  // add up as if nested.
  if (++depth_ > kMaxDepth) throw std::runtime_error("teeth: malformed JSON object");
  ++p_;  // '{'
  JVal v;
  v.kind = JVal::kObject;
  skipBlanks();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return v;
  }
  for (;;) {
    skipBlanks();
    if (p_ >= end_ || *p_ != '"') throw std::runtime_error("teeth: malformed JSON object");
    std::string key = string();
    skipBlanks();
    if (p_ >= end_ || *p_ != ':') throw std::runtime_error("teeth: malformed JSON object");
    ++p_;
    JVal member = val();
    v.obj.emplace_back(std::move(key), std::move(member));
    skipBlanks();
    if (p_ < end_ && *p_ == ',') {
      // After a comma the loop insists on another key, so {"a":1,} throws.
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      break;
    }
    throw std::runtime_error("teeth: malformed JSON object");
  }
  --depth_;
  return v;
}

JVal JParser::array() {
  if (++depth_ > kMaxDepth) throw std::runtime_error("teeth: malformed JSON array");
  ++p_;  // '['
  JVal v;
  v.kind = JVal::kArray;
  skipBlanks();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return v;
  }
  for (;;) {
    v.arr.push_back(val());
    skipBlanks();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      break;
    }
    throw std::runtime_error("teeth: malformed JSON array");
  }
  --depth_;
  return v;
}

// Called with p_ on the opening quote, for keys as well as values. Unescaped bytes are copied as
// they are, so UTF-8 text passes through.
std::string JParser::string() {
  ++p_;  // opening quote
  std::string s;
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') return s;
    if (c != '\\') {
      s.push_back(c);
      continue;
    }
    if (p_ >= end_) break;
    const char e = *p_++;
    switch (e) {
      case 'b': s.push_back('\b'); break;
      case 'f': s.push_back('\f'); break;
      case 'n': s.push_back('\n'); break;
      case 'r': s.push_back('\r'); break;
      case 't': s.push_back('\t'); break;
      case 'u': {
        // No code-point decoding: the four digits become one placeholder.
        for (int i = 0; i < 4 && p_ < end_; ++i) ++p_;
        s.push_back('?');
        break;
      }
      // Covers the quote, backslash and slash escapes, which stand for themselves; an unknown
      // escape just loses its backslash.
      default: s.push_back(e); break;
    }
  }
  return s;  // unterminated: the string runs to the end of the text
}

JVal JParser::number() {
  // The reader needs a terminated buffer: copy the run up to the next delimiter.
  const char* q = p_;
  while (q < end_ && !isBlank(*q) && *q != ',' && *q != ']' && *q != '}' && *q != ':' && *q != '"' &&
         *q != '[' && *q != '{' && *q != '\0')
    ++q;
  std::string run(p_, q);
  const char* stop = nullptr;
  const double d = text::toDouble(run.c_str(), &stop);
  const size_t used = static_cast<size_t>(stop - run.c_str());
  if (used == 0) throw std::runtime_error("teeth: bad JSON number");
  // Advances by what the conversion used, not by the run's length; leftover characters stay for
  // the caller, which expects a comma or a closing bracket.
  p_ += used;
  JVal v;
  v.kind = JVal::kNumber;
  v.num = d;
  return v;
}

JVal parse(const std::string& text) { return JParser(text).val(); }

}  // namespace zu::tessera::json
