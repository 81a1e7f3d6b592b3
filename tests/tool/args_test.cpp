// Command-line reading: every mistake is refused with a line that names it.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "common/error_of.h"
#include "zu_args.h"

namespace zu::tool {
namespace {

// Feeds lists of words to CommandLine as an argv and compares what comes back. The table-driven
// test runs each list through one shared reader, which turns a refusal into text, and expects that
// text to match exactly, so a changed wording fails a case just as a wrong acceptance does. A
// separate test reads a well-formed line and checks the positional words, the lists and the flags
// that come out of it.
struct ArgCase {
  const char* name;
  std::vector<std::string> words;
  const char* expected;  // the refusal, or "(no error)"
};
// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

// Reads the words with the render command's options and asks for every value.
std::string readAll(std::vector<std::string> words) {
  // The first two entries stand for program and command, so parsing starts at index 2. The other
  // pointers lead into the by-value copy of the words, which must not be resized while argv is in
  // use.
  std::vector<char*> argv{const_cast<char*>("zu"), const_cast<char*>("render")};
  for (std::string& w : words) argv.push_back(w.data());
  return testcommon::errorOf([&] {
    const CommandLine cl(int(argv.size()), argv.data(), 2,
                         {{"--frames", true}, {"--png", true}, {"--png-frames", true}, {"--scale", true},
                          {"--interrupt-at", true}, {"--fast", false}});
    cl.expectPositional(2, "<bundle> <out.mp4>");
    // The fallback -1 lies outside the accepted 1 to 1000, so it can't be confused with a given
    // value. Cases without --frames pass this line and fail at a later one.
    cl.integer("--frames", -1, 1, 1000);
    cl.indexList("--png-frames");
    cl.number("--scale", 1.0);
    cl.numberList("--interrupt-at");
  });
}

class Refusals : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Refusals, NameTheMistake) { EXPECT_EQ(readAll(GetParam().words), GetParam().expected); }

// A single leading dash still makes a value: -0.5 is accepted for --scale and -1 reaches the list
// check, while --frames after --png counts as a missing value.
INSTANTIATE_TEST_SUITE_P(
    Words, Refusals,
    ::testing::Values(
        ArgCase{"good", {"b", "o.mp4", "--frames", "5", "--png-frames", "0,3", "--scale", "-0.5", "--fast"}, "(no error)"},
        ArgCase{"value_missing_at_end", {"b", "o.mp4", "--frames"}, "option --frames needs a value"},
        ArgCase{"value_is_an_option", {"b", "o.mp4", "--png", "--frames", "3"}, "option --png needs a value"},
        ArgCase{"unknown", {"b", "o.mp4", "--framez", "3"}, "unknown option --framez"},
        ArgCase{"twice", {"b", "o.mp4", "--frames", "3", "--frames", "4"}, "option --frames given twice"},
        ArgCase{"not_integer", {"b", "o.mp4", "--frames", "3x"}, "--frames expects an integer from 1 to 1000, got '3x'"},
        ArgCase{"out_of_range", {"b", "o.mp4", "--frames", "0"}, "--frames expects an integer from 1 to 1000, got '0'"},
        ArgCase{"list_stray_item", {"b", "o.mp4", "--png-frames", "1,x"},
                "--png-frames expects frame numbers >= 0 separated by commas, got 'x' in '1,x'"},
        ArgCase{"list_empty_item", {"b", "o.mp4", "--png-frames", "1,,2"}, "--png-frames has an empty item in '1,,2'"},
        ArgCase{"list_negative", {"b", "o.mp4", "--png-frames", "-1"},
                "--png-frames expects frame numbers >= 0 separated by commas, got '-1' in '-1'"},
        ArgCase{"number_not_finite", {"b", "o.mp4", "--scale", "nan"}, "--scale expects a number, got 'nan'"},
        ArgCase{"times_bad", {"b", "o.mp4", "--interrupt-at", "1.2,3.5s"},
                "--interrupt-at expects times in seconds >= 0 separated by commas, got '3.5s' in '1.2,3.5s'"},
        ArgCase{"too_few_positional", {"b"}, "expected <bundle> <out.mp4> (2 arguments), got 1"},
        ArgCase{"too_many_positional", {"b", "o.mp4", "extra"}, "expected <bundle> <out.mp4> (2 arguments), got 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, ReadsValuesAndLists) {
  // The flag stands between the two positional words, so the test also shows that --fast takes no
  // value: otherwise "o" would be missing from the positionals.
  std::vector<std::string> words{"b", "--png-frames", "0,3,9", "--interrupt-at", "1.2,3.5", "--fast", "o"};
  std::vector<char*> argv{const_cast<char*>("zu"), const_cast<char*>("live")};
  for (std::string& w : words) argv.push_back(w.data());
  const CommandLine cl(int(argv.size()), argv.data(), 2,
                       {{"--png-frames", true}, {"--interrupt-at", true}, {"--fast", false}});
  EXPECT_EQ(cl.positional(), (std::vector<std::string>{"b", "o"}));
  EXPECT_EQ(cl.indexList("--png-frames"), (std::vector<int>{0, 3, 9}));
  EXPECT_EQ(cl.numberList("--interrupt-at"), (std::vector<double>{1.2, 3.5}));
  EXPECT_TRUE(cl.has("--fast"));
  // This command's table does not declare --png, so the question is about an option unknown to the
  // parser, and the answer is plain false.
  EXPECT_FALSE(cl.has("--png"));
}

}  // namespace
}  // namespace zu::tool
