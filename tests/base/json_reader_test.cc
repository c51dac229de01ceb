#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/name_hash.h"
#include "one_hash_names.h"

namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // error text prefix
  };
  const Case kCases[] = {
      {.name = "byte-order mark", .text = "\xEF\xBB\xBF{}", .want = "byte-order mark"},
      {.name = "empty input", .text = "", .want = "empty input"},
      {.name = "only spaces", .text = " \t\r\n", .want = "empty input"},
      {.name = "trailing bytes", .text = "{} x", .want = "invalid JSON at byte"},
      {.name = "two values", .text = "1 2", .want = "invalid JSON at byte"},
      {.name = "trailing NUL", .text = std::string("{}\0", 3), .want = "invalid JSON at byte"},
      {.name = "NUL then garbage", .text = std::string("{}\0garbage", 10), .want = "invalid JSON at byte"},
      {.name = "NUL in a string", .text = std::string("\"a\0b\"", 5), .want = "invalid JSON at byte"},
      {.name = "form feed around", .text = "\f{}", .want = "invalid JSON at byte"},
      {.name = "no-break space around", .text = "{}\xC2\xA0", .want = "invalid JSON at byte"},
      {.name = "129 levels", .text = nested_arrays(129), .want = "nesting too deep"},
      {.name = "129 levels of objects", .text = [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "{\"a\":";
         s += "{}";
         for (int i = 0; i < 128; ++i) s += "}";
         return s;
       }(), .want = "nesting too deep"},
      {.name = "bad UTF-8 in a string", .text = "\"\xFF\"", .want = "invalid JSON at byte"},
      {.name = "overlong UTF-8", .text = "\"\xC0\xAF\"", .want = "invalid JSON at byte"},
      {.name = "encoded surrogate", .text = "\"\xED\xA0\x80\"", .want = "invalid JSON at byte"},
      {.name = "truncated UTF-8", .text = "\"\xE2\x82\"", .want = "invalid JSON at byte"},
      {.name = "lone high surrogate", .text = R"("\ud800")", .want = "invalid JSON at byte"},
      {.name = "lone low surrogate", .text = R"("\udc00x")", .want = "invalid JSON at byte"},
      {.name = "high surrogate then text", .text = R"("\ud83dx")", .want = "invalid JSON at byte"},
      {.name = "number out of range", .text = "1e400", .want = "number out of range"},
      {.name = "leading zero", .text = "01", .want = "invalid JSON at byte"},
      {.name = "unquoted name", .text = "{a:1}", .want = "invalid JSON at byte"},
      {.name = "trailing comma", .text = "[1,]", .want = "invalid JSON at byte"},
      {.name = "unterminated", .text = "{\"a\":", .want = "invalid JSON at byte"},
      {.name = "raw control character", .text = "\"a\tb\"", .want = "invalid JSON at byte"},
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
      {.name = "spaces around", .text = " \t\r\n{\"a\":[1,true,null]} \n",
       .want = nlohmann::json{{"a", {1, true, nullptr}}}},
      {.name = "128 levels", .text = nested_arrays(128), .want = nlohmann::json::parse(nested_arrays(128))},
      {.name = "paired surrogates", .text = R"("\ud83d\ude00")", .want = "\xF0\x9F\x98\x80"},
      {.name = "raw UTF-8", .text = "\"b\xC3\xBC" "cher\"", .want = "b\xC3\xBC" "cher"},
      {.name = "escaped NUL", .text = R"("a\u0000b")", .want = std::string("a\0b", 3)},
      {.name = "a bare scalar", .text = "\"x\"", .want = "x"},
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
      {.text = "1", .type = nlohmann::json::value_t::number_unsigned},
      {.text = "-1", .type = nlohmann::json::value_t::number_integer},
      {.text = "18446744073709551615", .type = nlohmann::json::value_t::number_unsigned},
      {.text = "1.0", .type = nlohmann::json::value_t::number_float},
      {.text = "1e0", .type = nlohmann::json::value_t::number_float},
      {.text = "1E+0", .type = nlohmann::json::value_t::number_float},
      {.text = "-0.0", .type = nlohmann::json::value_t::number_float},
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

// A text that is JSON as written but not as read (a fault inside a token, or
// in depth) gives its members one by one; any other fault is the text's.
TEST(JsonMembers, MembersThatDoNotReadAreSetApartAndTheRestKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // JSON text of JsonMembers::value
    std::vector<std::string> faulty;
  };
  const std::string deep = nested_arrays(200);
  const Case kCases[] = {
      {.name = "reads whole", .text = R"({"a":1,"b":[true]})", .value = R"({"a":1,"b":[true]})", .faulty = {}},
      {.name = "not an object, whole", .text = "[1,2]", .value = "[1,2]", .faulty = {}},
      {.name = "lone surrogate", .text = R"({"ns":"a","key":"k","x":"\ud800"})", .value = R"({"ns":"a","key":"k"})",
       .faulty = {"x"}},
      {.name = "bad UTF-8 and a big number", .text = "{\"a\":\"\xFF\",\"b\":1,\"c\":1e400}", .value = R"({"b":1})",
       .faulty = {"a", "c"}},
      {.name = "blanks everywhere", .text = " {\t\"a\" :\n\"\\udc00\" , \"b\" : [ ] }\r\n", .value = R"({"b":[]})",
       .faulty = {"a"}},
      {.name = "brackets and escapes inside strings",
       .text = R"({"x":"\"\\\u0041}]","y":{"z":["\ud800",{"w":"}\"]"}]},"a":[{}]})",
       .value = R"({"x":"\"\\A}]","a":[{}]})", .faulty = {"y"}},
      {.name = "a name that does not read", .text = R"({"\ud800":1,"b":"\ud800x"})", .value = "{}",
       .faulty = {"b"}},
      {.name = "too deep is absent", .text = R"({"a":"\ud800","b":)" + deep + R"(,"c":)" + nested_arrays(127) + "}",
       .value = "{\"c\":" + nested_arrays(127) + "}", .faulty = {"a"}},
      {.name = "too deep alone", .text = R"({"b":)" + deep + R"(,"c":2})", .value = R"({"c":2})", .faulty = {}},
      {.name = "a later good value replaces", .text = R"({"a":"\ud800","a":"ok"})", .value = R"({"a":"ok"})",
       .faulty = {}},
      {.name = "a later fault replaces", .text = R"({"a":"ok","a":"\ud800"})", .value = "{}", .faulty = {"a"}},
      {.name = "a good value after two faults", .text = R"({"a":"\ud800","a":"\ud800","a":"ok"})",
       .value = R"({"a":"ok"})", .faulty = {}},
      {.name = "not an object, with a fault", .text = R"(["\ud800"])", .value = "{}", .faulty = {}},
      {.name = "a deep array", .text = deep, .value = "{}", .faulty = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = base::read_json_members(c.text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->value, nlohmann::json::parse(c.value));
    std::vector<std::string> faulty;
    for (const auto& [name, error] : read->faults) faulty.push_back(name);
    EXPECT_EQ(faulty, c.faulty);
  }
  // The first fault's text is the one of the whole text: its byte position
  // counts from the start of the text.
  const std::string text = R"({"a":"ok", "x" : "\ud800","y":1e400})";
  auto read = base::read_json_members(text);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->faults.size(), 2u);
  EXPECT_EQ(read->faults[0].second, base::read_json(text).error());
  EXPECT_EQ(read->faults[1].second, "number out of range at byte " + std::to_string(text.size() - 1));
}

TEST(JsonMembers, TextsNotJsonAsWrittenFailWithTheReadersError) {
  const std::string texts[] = {
      "", " ", "\xEF\xBB\xBF{\"a\":\"\\ud800\"}", std::string("{\"a\":\"\\ud800\"}\0", 15), "not json",
      R"({"a":"\ud800"} x)", R"({"a":"\ud800",})", R"({"a":"\ud800" "b":1})", R"({"a" "\ud800"})",
      R"({a:"\ud800"})", R"({"a":"\ud800","b":"\x"})", R"({"a":"\ud800","b":"\u12"})",
      R"({"a":"\ud800","b":[1})", R"({"a":"\ud800","b":tru})", R"({"a":"\ud800","b":-})",
      R"({"a":"\ud800","b":1.})", R"({"a":"\ud800","b":1e})", R"({"a":"\ud800","b":01})",
      "{\"a\":\"\\ud800\",\"b\":\"\t\"}", R"({"a":"\ud800")", R"({"a":"\ud800)", R"({"a":"\ud800","b":[1,]})",
      R"({"a":"\ud800","b":{"c"}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto read = base::read_json_members(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), base::read_json(text).error());
  }
  // A text too deep to hold is refused without overflowing the stack.
  const std::string deep = R"({"a":"\ud800","b":)" + std::string(1000000, '[') + "}";
  EXPECT_FALSE(base::read_json_members(deep).ok());
}

// Objects of texts only, the common arguments of a page's call, and the
// texts that only nearly have that shape, read exactly as the strict reader
// reads them: every text it reads as a text (escapes, pairs of surrogates
// and any well-formed UTF-8) whole, and one it refuses set apart alone.
TEST(JsonMembers, ObjectsOfTextsReadAsTheStrictReaderReadsThem) {
  struct Case {
    std::string text;
    bool texts;  // an object of texts only, each of which reads
  };
  const Case kCases[] = {
      {R"({"ns":"bench","key":"k"})", true}, {" \t\r\n{ \"a\" : \"b\" ,\n\"c\":\"\"} \n", true}, {"{}", true},
      {" { } ", true}, {R"({"":""})", true}, {R"({"a":"1","a":"2"})", true}, {R"({"a":"1","b":"x","a":"3"})", true},
      {R"({"a":"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"})", true},
      {R"({"a":"\u0041\"\\\/\b\f\n\r\t","\u00e9":"\ud83d\ude00"})", true}, {R"({"a\n":"b"})", true},
      {"{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true}, {"{\"a\":\"\x7F\"}", true},
      {R"({"a":"\u0000"})", true}, {R"({"a\u0041":"1","aA":"2"})", true},
      // Near the shape: another value, a byte that is no UTF-8, a control
      // byte, a lone or reversed surrogate, a bad escape.
      {R"({"a":"b","n":1})", false}, {R"({"a":"b","o":{"c":"d"}})", false}, {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\xC3\"}", false}, {"{\"a\":\"\xED\xA0\x80\"}", false}, {"{\"a\":\"b\tc\"}", false},
      {R"({"ns":"a","key":"k","x":"\ud800"})", false}, {R"({"x":"\udc00"})", false},
      {R"({"x":"a\udc00b"})", false}, {R"({"x":"\udc00\ud800"})", false},
      {R"({"x":"\ud800\u0041"})", false}, {R"({"x":"\ud800\"})", false}, {R"({"x":"\u00g0"})", false},
      {R"({"x":"\a"})", false},
      // Not JSON: a member too few or too many, a missing or doubled mark, a
      // text after the object, a NUL byte, an object that never closes.
      {R"({"a":"b",})", false}, {R"({,"a":"b"})", false}, {R"({"a""b"})", false}, {R"({"a":"b""c":"d"})", false},
      {R"({"a":"b"}})", false}, {R"({"a":"b"} x)", false}, {R"({"a":"b"}{})", false}, {R"({"a":})", false},
      {R"({"a":"b")", false}, {R"({"a":"b)", false}, {R"({"a)", false}, {"{", false}, {"[]", false},
      {R"("a")", false}, {std::string("{\"a\":\"b\"}\0", 10), false}, {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto whole = base::read_json(c.text);
    auto read = base::read_json_members(c.text);
    if (c.texts) {
      ASSERT_TRUE(whole.ok());
      EXPECT_TRUE(whole->value.is_object());
      for (const auto& [name, value] : whole->value.items()) EXPECT_TRUE(value.is_string()) << name;
    }
    if (whole.ok()) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->value, whole->value);
      EXPECT_TRUE(read->faults.empty());
    } else if (read.ok()) {
      // Read member by member: only a member that did not read is set apart.
      EXPECT_EQ(read->faults.size(), 1u);
    } else {
      EXPECT_EQ(read.error(), whole.error());
    }
  }
  // The later of two equal names is kept.
  EXPECT_EQ(base::read_json_members(R"({"a":"1","b":"x","a":"2"})")->value, nlohmann::json({{"a", "2"}, {"b", "x"}}));
}

// A name's fault is forgotten by a later member of that name in constant
// time: 160,000 faulty members, half of them under names met before, are
// read with each surviving fault once, in the order of its last member. (A
// reader that searched the faults for every member took half a minute.)
TEST(JsonMembers, ManyFaultyMembersKeepEachNamesLastFault) {
  constexpr int kMembers = 160000;
  constexpr int kNames = kMembers / 2;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) {
    if (i != 0) text += ',';
    // Names 0..kNames-1 in order, then again from 0: every second pass's
    // member repeats a name; the odd names come back well read.
    const int name = i % kNames;
    text += "\"k" + std::to_string(name) + "\":";
    text += i >= kNames && name % 2 == 1 ? "\"ok\"" : R"("\ud800")";
  }
  text += "}";
  auto read = base::read_json_members(text);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->faults.size(), static_cast<std::size_t>(kNames / 2));
  for (int i = 0; i < kNames / 2; ++i) {
    ASSERT_EQ(read->faults[static_cast<std::size_t>(i)].first, "k" + std::to_string(2 * i));
  }
  EXPECT_EQ(read->value.size(), static_cast<std::size_t>(kNames / 2));
  EXPECT_EQ(read->value.at("k1"), "ok");
}

// Faulty members whose names share one standard-library hash cost what
// any others do: a reader keeping their faults under that hash would walk
// one bucket per member, comparing each name with those before it (16,384
// such members take seconds, twice as many four times as long). Kept under the
// keyed hash, a new name is compared with none, and a name given again
// with the one fault it forgets.
TEST(JsonMembers, FaultyMembersWithNamesOfOneStandardHashAreReadInOrder) {
  const std::vector<std::string> names = one_hash_names::names(16384);
  std::string text = "{\"ns\":\"a\"";
  for (const std::string& name : names) text += "," + one_hash_names::json_name(name) + R"(:"\udc00")";
  std::size_t compared = base::name_comparisons();
  auto read = base::read_json_members(text + "}");
  compared = base::name_comparisons() - compared;
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value, nlohmann::json({{"ns", "a"}}));
  ASSERT_EQ(read->faults.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(read->faults[i].first, names[i]) << i;
  EXPECT_EQ(read->faults[0].second, base::read_json(text + "}").error());
  EXPECT_LE(compared, 16u);

  for (const std::string& name : names) text += "," + one_hash_names::json_name(name) + R"(:"ok")";
  compared = base::name_comparisons();
  read = base::read_json_members(text + "}");
  compared = base::name_comparisons() - compared;
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->faults.empty());
  EXPECT_EQ(read->value.size(), names.size() + 1);
  EXPECT_GE(compared, names.size());
  EXPECT_LE(compared, names.size() + 16);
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
      {.pointer = "", .want = nullptr},  // checked below: the root
      {.pointer = "/a/b/0", .want = "10"},
      {.pointer = "/a/b/2/c", .want = "true"},
      {.pointer = "/x~1y", .want = "1"},
      {.pointer = "/m~0n", .want = "2"},
      {.pointer = "/", .want = "3"},
      {.pointer = "/0", .want = "4"},
      {.pointer = "/a/b/3", .want = nullptr},
      {.pointer = "/a/b/-", .want = nullptr},
      {.pointer = "/a/b/01", .want = nullptr},
      {.pointer = "/a/b/+1", .want = nullptr},
      {.pointer = "/a/b/99999999999999999999999", .want = nullptr},
      {.pointer = "/a/b/0/c", .want = nullptr},
      {.pointer = "/missing", .want = nullptr},
      {.pointer = "a", .want = nullptr},
      {.pointer = "/m~2n", .want = nullptr},
      {.pointer = "/m~", .want = nullptr},
      {.pointer = "/x/y", .want = nullptr},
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
