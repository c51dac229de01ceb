/*
 * Fixes the exact wording of argument errors, first for how a JSON value is described and then for
 * the readers that build whole messages from such descriptions. The readers are called directly
 * with a command name, a key and the arguments, so no running command is needed. Texts are
 * compared in full, which makes punctuation and backticks part of what is checked.
 */
#include "command/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Floating-point values are named in the shortest form that reads back to
// the same double; an integral one keeps its ".0".
TEST(DescribeJsonValue, FloatsInTheShortestFormThatReadsBack) {
  struct Case {
    const char* json;
    const char* want;
  };
  // 9007199254740993.0 is 2^53 + 1, which a double cannot hold; parsing rounds it to the even
  // neighbour, and the text shows that stored value, not the one typed.
  constexpr Case kCases[] = {
      {"123456.7", "floating point `123456.7`"},
      {"1.2345678", "floating point `1.2345678`"},
      {"1e300", "floating point `1e+300`"},
      {"-0.0", "floating point `-0.0`"},
      {"5.0", "floating point `5.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e3", "floating point `1000.0`"},
      {"0.1", "floating point `0.1`"},
      {"-2.5e-7", "floating point `-2.5e-07`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e+308`"},
      {"5e-324", "floating point `5e-324`"},
      {"9007199254740993.0", "floating point `9007199254740992.0`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const nlohmann::json value = nlohmann::json::parse(c.json);
    // An integral value such as 5.0 or 1e3 has to stay a floating-point value after parsing, or
    // the case would test the integer wording.
    ASSERT_TRUE(value.is_number_float());
    const std::string text = command::describe_json_value(value);
    EXPECT_EQ(text, c.want);
    // The number between the backticks reads back to the same double.
    const std::string number = text.substr(text.find('`') + 1, text.rfind('`') - text.find('`') - 1);
    // Zero and minus zero compare equal here, so the sign of -0.0 is held only by the text
    // comparison above.
    EXPECT_EQ(std::strtod(number.c_str(), nullptr), value.get<double>());
  }
}

TEST(DescribeJsonValue, OtherKindsKeepTheirNames) {
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("5")), "integer `5`");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("-5")), "integer `-5`");
  // This is the largest unsigned 64-bit value; it would not fit a signed one, so it shows that
  // unsigned integers are printed as such.
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("18446744073709551615")),
            "integer `18446744073709551615`");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("true")), "boolean `true`");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("null")), "null");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse(R"("a\"b")")), R"(string "a\"b")");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("[]")), "sequence");
  EXPECT_EQ(command::describe_json_value(nlohmann::json::parse("{}")), "map");
}

// The readers without a call: the same texts the command frame answers.
TEST(ArgReaders, AnswerTheFrameworkTexts) {
  // The JSON library makes an object of a braced list only if each element is a pair starting with
  // a string. The outer list therefore becomes an object, while {"a", 2} becomes an array of two
  // elements.
  const nlohmann::json args = {{"s", "x"}, {"n", 123456.7}, {"list", {"a", 2}}};
  auto s = command::arg_string("cmd", "s", {args});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(command::arg_string("cmd", "n", {args}).error(),
            "invalid args `n` for command `cmd`: invalid type: floating point `123456.7`, expected a string");
  EXPECT_EQ(command::arg_string("cmd", "none", {args}).error(),
            "invalid args `none` for command `cmd`: command cmd missing required key none");
  // The message describes the element that is no string, here the 2, and not the list as a whole.
  EXPECT_EQ(command::arg_string_list("cmd", "list", {args}).error(),
            "invalid args `list` for command `cmd`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(command::arg_string_list("cmd", "s", {args}).error(),
            "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a sequence");
  // Key s is present in args, yet the bytes flag alone makes the lookup fail.
  EXPECT_EQ(command::arg_lookup("cmd", "s", {args, /*is_bytes=*/true}).error(),
            "command cmd expected a value for key s but the IPC call used a bytes payload");
  EXPECT_EQ(command::arg_lookup("cmd", "", {args}).error(),
            "command cmd has an argument with no name with a non-optional value");
}

}  // namespace
