// Small JSON reader for the teeth members and the lip template.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zu::tessera::json {

struct JVal {
  enum Kind { kNull = 0, kBool = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };
  int kind = kNull;
  bool b = false;
  double num = 0.0;
  std::string str;
  std::vector<JVal> arr;
  std::vector<std::pair<std::string, JVal>> obj;  // duplicate keys are kept; lookups take the first

  bool isNull() const { return kind == kNull; }
  bool isBool() const { return kind == kBool; }
  bool isNumber() const { return kind == kNumber; }
  bool isString() const { return kind == kString; }
  bool isArray() const { return kind == kArray; }
  bool isObject() const { return kind == kObject; }

  // First member named key of an object, or null (also for a non-object).
  const JVal* find(const std::string& key) const;
  bool has(const std::string& key) const { return find(key) != nullptr; }
  // Member named key, or throw "teeth: member JSON lacks key '<key>'".
  const JVal& req(const std::string& key) const;
};

// Reads one value from [begin, end); text after the first complete value is ignored.
class JParser {
 public:
  JParser(const char* begin, const char* end) : p_(begin), end_(end) {}
  explicit JParser(const std::string& text) : JParser(text.data(), text.data() + text.size()) {}
  JVal val();

 private:
  void skipBlanks();
  JVal object();
  JVal array();
  std::string string();
  JVal literal(const char* word, JVal v);
  JVal number();

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

// Parses a whole text (leading blanks skipped) into its first value.
JVal parse(const std::string& text);

}  // namespace zu::tessera::json
