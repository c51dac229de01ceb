/*
 * Checks the compact JSON text written for nlohmann values, and the refusal of values that JSON
 * cannot hold. The tables go from text through base::read_json and back out through written(), so
 * a reader fault can fail them too. Infinity, NaN and broken UTF-8 are built directly in code.
 */
#include "base/json_value_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using nlohmann::json;

std::string written(const std::string& text) {
  // The depth limit is raised because DeepValuesUseNoCallStack nests 200,000 arrays.
  auto doc = base::read_json(text, {.max_depth = 1'000'000});
  EXPECT_TRUE(doc.ok()) << text;
  auto out = base::write_json_value(doc->value);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(JsonValueWriter, CompactSortedEscaped) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys sort by byte, so "Z" (0x5A) precedes "z" (0x7A), and é (0xC3 0xA9) comes last.
  const Case kCases[] = {
      {.in = "null", .out = "null"},
      {.in = " [ true , false ] ", .out = "[true,false]"},
      {.in = R"({"b":1,"a":{"d":[],"c":{}}})", .out = R"({"a":{"c":{},"d":[]},"b":1})"},
      {.in = R"({"\u00e9":1,"z":2,"Z":3})", .out = "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {.in = R"(["\u001f\u007f/\"\\\b\f\n\r\t"])", .out = "[\"\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\t\"]"},
      {.in = "[-9223372036854775808,18446744073709551615,0]", .out = "[-9223372036854775808,18446744073709551615,0]"},
      {.in = "[5.0,1.5,0.1,1e300,-0.0,123456.7,2.5e-8,1E2]", .out = "[5.0,1.5,0.1,1e+300,-0.0,123456.7,2.5e-08,100.0]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

TEST(JsonValueWriter, DoublesReadBack) {
  // The last literal is 2^53 + 1, which no double holds, so v is already rounded to
  // 9007199254740992 before it is written.
  for (double v : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308, 1e21, 1e22, 9007199254740993.0}) {
    std::string text;
    ASSERT_TRUE(base::append_json_double(text, v));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(JsonValueWriter, DeepValuesUseNoCallStack) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_EQ(written(deep), deep);
}

TEST(JsonValueWriter, FaultsFailTheWriter) {
  std::string out = "keep";
  EXPECT_FALSE(base::append_json_value(out, json::array({1, std::numeric_limits<double>::infinity()})));
  // The 1 comes before the infinity, yet no part of the array may stay in the caller's string.
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(base::write_json_value(json::array({"ok", std::string("\xFF")})).ok());
  EXPECT_FALSE(base::write_json_value(json::object({{std::string("\xC3"), 1}})).ok());

  base::JsonWriter w;
  // The chain goes on past the NaN; the fault shows only in what finish() returns.
  w.begin_object().key("v").value(json::array({std::nan("")})).end_object();
  EXPECT_FALSE(std::move(w).finish().ok());
  base::JsonWriter good;
  good.begin_array().value(json::object({{"b", 1}, {"a", nullptr}})).integer(2).end_array();
  EXPECT_EQ(*std::move(good).finish(), R"([{"a":null,"b":1},2])");
}

}  // namespace
