#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // error text prefix
  };
  const Case kCases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"empty input", "", "empty input"},
      {"only spaces", " \t\r\n", "empty input"},
      {"trailing bytes", "{} x", "invalid JSON at byte"},
      {"two values", "1 2", "invalid JSON at byte"},
      {"trailing NUL", std::string("{}\0", 3), "invalid JSON at byte"},
      {"NUL then garbage", std::string("{}\0garbage", 10), "invalid JSON at byte"},
      {"NUL in a string", std::string("\"a\0b\"", 5), "invalid JSON at byte"},
      {"form feed around", "\f{}", "invalid JSON at byte"},
      {"no-break space around", "{}\xC2\xA0", "invalid JSON at byte"},
      {"129 levels", nested_arrays(129), "nesting too deep"},
      {"129 levels of objects", [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "{\"a\":";
         s += "{}";
         for (int i = 0; i < 128; ++i) s += "}";
         return s;
       }(), "nesting too deep"},
      {"bad UTF-8 in a string", "\"\xFF\"", "invalid JSON at byte"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid JSON at byte"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid JSON at byte"},
      {"truncated UTF-8", "\"\xE2\x82\"", "invalid JSON at byte"},
      {"lone high surrogate", R"("\ud800")", "invalid JSON at byte"},
      {"lone low surrogate", R"("\udc00x")", "invalid JSON at byte"},
      {"high surrogate then text", R"("\ud83dx")", "invalid JSON at byte"},
      {"number out of range", "1e400", "number out of range"},
      {"leading zero", "01", "invalid JSON at byte"},
      {"unquoted name", "{a:1}", "invalid JSON at byte"},
      {"trailing comma", "[1,]", "invalid JSON at byte"},
      {"unterminated", "{\"a\":", "invalid JSON at byte"},
      {"raw control character", "\"a\tb\"", "invalid JSON at byte"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = base::read_json(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().substr(0, std::string_view(c.want).size()), c.want) << doc.error();
  }
}

TEST(JsonReader, ErrorTextsNeverQuoteTheInput) {
  auto doc = base::read_json("[\"secret\xFF\"]");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().find("secret"), std::string::npos) << doc.error();
}

TEST(JsonReader, ReadsValidValues) {
  struct Case {
    const char* name;
    std::string text;
    nlohmann::json want;
  };
  const Case kCases[] = {
      {"spaces around", " \t\r\n{\"a\":[1,true,null]} \n", nlohmann::json{{"a", {1, true, nullptr}}}},
      {"128 levels", nested_arrays(128), nlohmann::json::parse(nested_arrays(128))},
      {"paired surrogates", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"raw UTF-8", "\"b\xC3\xBC" "cher\"", "b\xC3\xBC" "cher"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"a bare scalar", "\"x\"", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = base::read_json(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->value, c.want);
    EXPECT_FALSE(doc->has_duplicate_keys);
  }
}

TEST(JsonReader, KeepsIntegersApartFromFractions) {
  struct Case {
    const char* text;
    nlohmann::json::value_t type;
  };
  const Case kCases[] = {
      {"1", nlohmann::json::value_t::number_unsigned},
      {"-1", nlohmann::json::value_t::number_integer},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1e0", nlohmann::json::value_t::number_float},
      {"1E+0", nlohmann::json::value_t::number_float},
      {"-0.0", nlohmann::json::value_t::number_float},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto doc = base::read_json(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->value.type(), c.type);
  }
}

TEST(JsonReader, ReportsOrRefusesRepeatedNames) {
  const std::string text = R"({"a":1,"b":{"c":[1],"c":{"d":2}},"a":[3]})";
  auto reported = base::read_json(text);
  ASSERT_TRUE(reported.ok()) << reported.error();
  EXPECT_TRUE(reported->has_duplicate_keys);
  EXPECT_EQ(reported->value, nlohmann::json::parse(R"({"a":[3],"b":{"c":{"d":2}}})"));

  base::JsonReadOptions refuse;
  refuse.refuse_duplicate_keys = true;
  auto refused = base::read_json(text, refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "duplicate member name");

  // The same name in different objects is no repetition.
  auto separate = base::read_json(R"({"a":{"a":1},"b":{"a":2}})", refuse);
  ASSERT_TRUE(separate.ok()) << separate.error();
  EXPECT_FALSE(separate->has_duplicate_keys);
}

TEST(JsonReader, HonoursTheCallersDepthAndSkipsWhenAsked) {
  base::JsonReadOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(base::read_json("[[1]]", two).ok());
  EXPECT_EQ(base::read_json("[[[1]]]", two).error(), "nesting too deep");

  base::JsonReadOptions skip;
  skip.max_depth = 3;
  skip.skip_too_deep = true;
  auto skipped = base::read_json(R"({"cmd":"x","payload":{"a":[[[[1]]]],"b":{}}})", skip);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_TRUE(skipped->skipped_too_deep);
  EXPECT_EQ(skipped->value, nlohmann::json::parse(R"({"cmd":"x","payload":{"a":[null],"b":{}}})"));
  auto within = base::read_json(R"({"cmd":"x","payload":{"b":{}}})", skip);
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_FALSE(within->skipped_too_deep);

  // A very deep text costs no stack: 1,000,000 levels are refused, or
  // skipped, without overflowing.
  const std::string deep = nested_arrays(1000000);
  EXPECT_EQ(base::read_json(deep).error(), "nesting too deep");
  auto cut = base::read_json("[1," + deep + "]", skip);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->value, nlohmann::json::parse("[1,[[null]]]"));
}

TEST(JsonReader, ByteOrderMarkIsRecognised) {
  EXPECT_TRUE(base::has_byte_order_mark("\xEF\xBB\xBF"));
  EXPECT_TRUE(base::has_byte_order_mark("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(base::has_byte_order_mark("\xEF\xBB"));
  EXPECT_FALSE(base::has_byte_order_mark("{}"));
}

TEST(JsonReader, PointerLookUp) {
  const auto root = nlohmann::json::parse(R"({"a":{"b":[10,20,{"c":true}]},"x/y":1,"m~n":2,"":3,"0":4})");
  struct Case {
    const char* pointer;
    const char* want;  // dumped value; nullptr: names nothing
  };
  const Case kCases[] = {
      {"", nullptr},  // checked below: the root
      {"/a/b/0", "10"},
      {"/a/b/2/c", "true"},
      {"/x~1y", "1"},
      {"/m~0n", "2"},
      {"/", "3"},
      {"/0", "4"},
      {"/a/b/3", nullptr},
      {"/a/b/-", nullptr},
      {"/a/b/01", nullptr},
      {"/a/b/+1", nullptr},
      {"/a/b/99999999999999999999999", nullptr},
      {"/a/b/0/c", nullptr},
      {"/missing", nullptr},
      {"a", nullptr},
      {"/m~2n", nullptr},
      {"/m~", nullptr},
      {"/x/y", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pointer);
    const nlohmann::json* found = base::json_pointer_find(root, c.pointer);
    if (std::string_view(c.pointer).empty()) {
      EXPECT_EQ(found, &root);
    } else if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr) << found->dump();
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->dump(), c.want);
    }
  }
}

}  // namespace
