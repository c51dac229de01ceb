#include "platform/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Floating-point values are named in decimal form, never with an exponent:
// the shortest digits that read back to the same double, written out with
// the zeros their place needs, and ".0" when there is no fraction.
TEST(DescribeJsonValue, FloatsInTheShortestDecimalFormThatReadsBack) {
  const std::string zeros300(300, '0');
  struct Case {
    const char* json;
    std::string want;
  };
  const Case kCases[] = {
      {.json = "0.1", .want = "0.1"},
      {.json = "1e-7", .want = "0.0000001"},
      {.json = "1e21", .want = "1000000000000000000000.0"},
      {.json = "1e300", .want = "1" + zeros300 + ".0"},
      {.json = "-0.0", .want = "-0.0"},
      {.json = "5.0", .want = "5.0"},
      {.json = "123456.7", .want = "123456.7"},
      {.json = "2.5e-320", .want = "0." + std::string(319, '0') + "25"},
      {.json = "1.2345678", .want = "1.2345678"},
      {.json = "1.5", .want = "1.5"},
      {.json = "1e3", .want = "1000.0"},
      {.json = "-2.5e-7", .want = "-0.00000025"},
      {.json = "0.000123", .want = "0.000123"},
      {.json = "1.7976931348623157e308", .want = "17976931348623157" + std::string(292, '0') + ".0"},
      {.json = "5e-324", .want = "0." + std::string(323, '0') + "5"},
      {.json = "9007199254740993.0", .want = "9007199254740992.0"},
      {.json = "123456789012345680000.0", .want = "123456789012345680000.0"},
      {.json = "-1.5e-5", .want = "-0.000015"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const nlohmann::json value = nlohmann::json::parse(c.json);
    ASSERT_TRUE(value.is_number_float());
    const std::string text = platform::describe_json_value(value);
    EXPECT_EQ(text, "floating point `" + c.want + "`");
    // The number between the backticks reads back to the same double, sign
    // of a zero included.
    const std::string number = text.substr(text.find('`') + 1, text.rfind('`') - text.find('`') - 1);
    const double back = std::strtod(number.c_str(), nullptr);
    EXPECT_EQ(back, value.get<double>());
    EXPECT_EQ(std::signbit(back), std::signbit(value.get<double>()));
  }
}

TEST(DescribeJsonValue, OtherKindsKeepTheirNames) {
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("5")), "integer `5`");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("-5")), "integer `-5`");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("18446744073709551615")),
            "integer `18446744073709551615`");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("true")), "boolean `true`");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("null")), "null");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse(R"("a\"b")")), R"(string "a\"b")");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("[]")), "sequence");
  EXPECT_EQ(platform::describe_json_value(nlohmann::json::parse("{}")), "map");
}

// The readers without a call: the same texts the command frame answers.
TEST(ArgReaders, AnswerTheFrameworkTexts) {
  const platform::Payload args(nlohmann::json{{"s", "x"}, {"n", 123456.7}, {"list", {"a", 2}}});
  auto s = platform::arg_string("cmd", "s", args);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(platform::arg_string("cmd", "n", args).error(),
            "invalid args `n` for command `cmd`: invalid type: floating point `123456.7`, expected a string");
  EXPECT_EQ(platform::arg_string("cmd", "none", args).error(),
            "invalid args `none` for command `cmd`: command cmd missing required key none");
  EXPECT_EQ(platform::arg_string_list("cmd", "list", args).error(),
            "invalid args `list` for command `cmd`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(platform::arg_string_list("cmd", "s", args).error(),
            "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(platform::arg_lookup("cmd", "s", platform::Payload::of_bytes("x")).error(),
            "command cmd expected a value for key s but the IPC call used a bytes payload");
  EXPECT_EQ(platform::arg_lookup("cmd", "", args).error(),
            "command cmd has an argument with no name with a non-optional value");
  // A body of texts answers a reader of another type from its text.
  const platform::Payload texts = platform::json_payload("cmd", R"({"s":"x"})", 128);
  EXPECT_EQ(platform::arg_string_list("cmd", "s", texts).error(),
            "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a sequence");
}

// What of a body did not read is met only by the arguments that read it:
// the body's fault by every argument, a member's by that member's argument,
// each text as it is.
TEST(ArgReaders, FaultsOfTheBodyAnswerOnlyWhereTheyAreMet) {
  const std::string body_fault = "invalid JSON arguments for command `cmd`: the body's";
  platform::Payload none;
  none.fault = body_fault;
  EXPECT_EQ(platform::arg_string("cmd", "s", none).error(), body_fault);
  EXPECT_EQ(platform::arg_member("cmd", "s", none).error(), body_fault);
  platform::Payload with_members(nlohmann::json{{"s", "x"}});
  with_members.member_faults = {{"bad", "the member's"}};
  EXPECT_EQ(platform::arg_string("cmd", "s", with_members).value(), "x");
  EXPECT_EQ(platform::arg_string("cmd", "bad", with_members).error(), "the member's");
  EXPECT_EQ(platform::arg_string_list("cmd", "bad", with_members).error(), "the member's");
  EXPECT_EQ(platform::arg_string("cmd", "other", with_members).error(),
            "invalid args `other` for command `cmd`: command cmd missing required key other");
  // The bare look-up sees only what read.
  EXPECT_EQ(platform::arg_lookup("cmd", "bad", with_members).error(), "command cmd missing required key bad");
}

}  // namespace
