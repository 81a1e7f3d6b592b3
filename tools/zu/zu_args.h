// Command-line reading for the tool's commands: positional arguments, then options. Every
// mistake (unknown option, option without its value, value that is not a number, list with a
// stray item) throws UsageError with one line that names it; nothing is silently ignored.
#pragma once

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zu::tool {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  const char* name;  // "--frames"
  bool takesValue;
};

class CommandLine {
 public:
  // Reads argv[first..argc): words not starting with "--" are positional; options must be in
  // `known`. A value-taking option needs a following word that is not itself an option.
  CommandLine(int argc, char** argv, int first, std::initializer_list<OptionSpec> known);

  const std::vector<std::string>& positional() const { return positional_; }
  // Throws UsageError unless there are exactly n positional arguments, naming them.
  void expectPositional(size_t n, const char* names) const;

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string text(const std::string& name, const std::string& fallback) const;
  // A base-10 integer in [lo, hi].
  int integer(const std::string& name, int fallback, int lo, int hi) const;
  // A finite decimal number.
  double number(const std::string& name, double fallback) const;
  // Comma-separated integers >= 0, e.g. "0,3,9" (no empty items).
  std::vector<int> indexList(const std::string& name) const;
  // Comma-separated finite numbers >= 0, e.g. "1.2,3.5".
  std::vector<double> numberList(const std::string& name) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
};

// Strict readers shared by the options: the whole text must be the number.
bool readInteger(const std::string& text, long long& out);
bool readNumber(const std::string& text, double& out);

}  // namespace zu::tool
