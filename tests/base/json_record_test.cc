#include "base/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/name_hash.h"
#include "one_hash_names.h"

namespace {

namespace jr = base::json_record;

struct Pair {
  std::string name;
  uint32_t count = 0;
};

inline constexpr jr::FieldSpec kPairFields[] = {
    jr::field<&Pair::name>("name", jr::kText, true),
    jr::field<&Pair::count>("count", jr::kU32),
};
inline constexpr jr::RecordSpec kPair{.type = "struct Pair", .fields = kPairFields};

struct Doc {
  std::optional<bool> ok;
  std::vector<Pair> pairs;
  std::map<std::string, Pair> named;
  nlohmann::json kept;
};

inline constexpr jr::FieldSpec kDocFields[] = {
    jr::field<&Doc::ok>("ok", jr::kOptionalBool),
    jr::field<&Doc::pairs>("pairs", jr::kListOf<Pair, jr::kRecordOf<kPair>>),
    jr::field<&Doc::named>("named", jr::kMapOf<Pair, jr::kRecordOf<kPair>>),
    jr::field<&Doc::kept>("kept", jr::kAny),
};
inline constexpr jr::RecordSpec kDoc{.type = "struct Doc", .fields = kDocFields, .by_position = false,
                                     .ignore_unknown = true};
constexpr const jr::ValueSpec& kDocValue = jr::kRecordOf<kDoc>;
constexpr const jr::ValueSpec& kPairValue = jr::kRecordOf<kPair>;

TEST(ReaderMessages, Templates) {
  using namespace base;
  EXPECT_EQ(unknown_field_message("k", {}), "unknown field `k`, there are no fields");
  EXPECT_EQ(unknown_field_message("k", {"a"}), "unknown field `k`, expected `a`");
  EXPECT_EQ(unknown_field_message("k", {"a", "b"}), "unknown field `k`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_message("k", {"a", "b", "c"}), "unknown field `k`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(short_array_message(1, "struct Turn with 8 elements"),
            "invalid length 1, expected struct Turn with 8 elements");
  EXPECT_EQ(short_array_message(0, "struct LocalApproval"), "invalid length 0, expected struct LocalApproval");
  EXPECT_EQ(invalid_value_message("integer `7`", "a port"), "invalid value: integer `7`, expected a port");
}

// The first fault ends the read with its message, the same from text and
// from a parsed value.
TEST(JsonRecord, FirstFaultMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","other":1})", "unknown field `other`, expected `name` or `count`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["a",2,3])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Pair)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pair from_text;
    auto a = jr::read_text(c.text, kPairValue, &from_text);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.message);
    if (std::string(c.text).find("\"name\":\"a\",\"name\"") == std::string::npos) {
      Pair from_value;
      auto b = jr::read_value(nlohmann::json::parse(c.text), kPairValue, &from_value);
      ASSERT_FALSE(b.ok());
      // A parsed array knows its length, so a long one names it whole.
      EXPECT_EQ(b.error(), c.message);
    }
  }
  Pair pair;
  auto long_value = jr::read_value(nlohmann::json::parse(R"(["a",2,3,4])"), kPairValue, &pair);
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error(), "invalid length 4, expected fewer elements in array");
}

// Marked faults stay with their field, a repeated name replaces the earlier
// value and its fault, and the outer record tells which fields were given.
TEST(JsonRecord, MarkedFaultsFollowTheLastValue) {
  jr::ReadOptions marks;
  marks.faults = jr::Faults::kMarkFaults;
  Doc doc;
  auto read = jr::read_text(
      R"({"ok":5,"pairs":[{"name":1}],"named":{"a":{"count":2},"b":{"name":"x"},"a":{"name":"y"}},)"
      R"("kept":{"deep":[1,{"z":null}]},"pairs":[{"name":"p","count":3}],"other":[[{}]]})",
      kDocValue, &doc, marks);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->object);
  EXPECT_TRUE(read->has(0));
  EXPECT_FALSE(read->good(0));  // ok was not a boolean
  EXPECT_TRUE(read->good(1));   // the second list replaced the first
  ASSERT_EQ(doc.pairs.size(), 1u);
  EXPECT_EQ(doc.pairs[0].name, "p");
  EXPECT_EQ(doc.pairs[0].count, 3u);
  EXPECT_TRUE(read->good(2));  // "a" given again with its name
  EXPECT_EQ(doc.named.at("a").name, "y");
  EXPECT_EQ(doc.named.at("a").count, 0u);
  EXPECT_TRUE(read->good(3));
  EXPECT_EQ(doc.kept, nlohmann::json::parse(R"({"deep":[1,{"z":null}]})"));

  Doc bad;
  read = jr::read_text(R"({"named":{"a":{"count":2}},"ok":true})", kDocValue, &bad, marks);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->good(0));
  EXPECT_FALSE(read->good(2));  // "a" lacks its name
  EXPECT_FALSE(read->has(1));

  read = jr::read_text("[1]", kDocValue, &bad, marks);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->object);
}

// A map of many marked members, each given again: every mark follows its
// name's last value (kept in a list searched per member, this took minutes).
TEST(JsonRecord, ManyMarkedMapMembersFollowTheirLastValues) {
  jr::ReadOptions marks;
  marks.faults = jr::Faults::kMarkFaults;
  constexpr int kNames = 100'000;
  std::string faulty, good;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "\"n" + std::to_string(i) + "\"";
    faulty += (i == 0 ? "" : ",") + name + R"(:{"count":1})";
    good += "," + name + R"(:{"name":"x"})";
  }
  Doc doc;
  auto read = jr::read_text(R"({"named":{)" + faulty + "}}", kDocValue, &doc, marks);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->good(2));
  // The last faulty name given again with a good value leaves the others marked.
  read = jr::read_text(R"({"named":{)" + faulty + R"(,"n99999":{"name":"x"}}})", kDocValue, &doc, marks);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->good(2));
  read = jr::read_text(R"({"named":{)" + faulty + good + "}}", kDocValue, &doc, marks);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->good(2));
  EXPECT_EQ(doc.named.size(), static_cast<std::size_t>(kNames));
}

// Map members whose names share one standard-library hash: the names met
// (to refuse a repeat) and the names marked cost what any others do, and a
// repeat among them is still found. Kept under that hash, each new name would
// be compared with all those before it; under the keyed hash a new name is
// compared with none, and a repeat with the one it repeats.
TEST(JsonRecord, MapMembersWithNamesOfOneStandardHashAreEachReadOnce) {
  jr::ReadOptions options;
  options.faults = jr::Faults::kMarkFaults;
  options.refuse_duplicates = true;
  const std::vector<std::string> names = one_hash_names::names(16384);
  std::string members;
  for (const std::string& name : names) members += "," + one_hash_names::json_name(name) + R"(:{"count":1})";
  members.erase(0, 1);
  Doc doc;
  std::size_t compared = base::name_comparisons();
  auto read = jr::read_text(R"({"named":{)" + members + "}}", kDocValue, &doc, options);
  compared = base::name_comparisons() - compared;
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->good(2));
  EXPECT_EQ(doc.named.size(), names.size());
  EXPECT_EQ(doc.named.count(names.back()), 1u);
  EXPECT_LE(compared, 16u);
  const std::string repeat = "," + one_hash_names::json_name(names[100]) + R"(:{"name":"x"})";
  compared = base::name_comparisons();
  EXPECT_EQ(jr::read_text(R"({"named":{)" + members + repeat + "}}", kDocValue, &doc, options).error(),
            "duplicate member name");
  compared = base::name_comparisons() - compared;
  EXPECT_GE(compared, 1u);
  EXPECT_LE(compared, 16u);

  // Every name given again, well: each clears its own mark.
  std::string again;
  for (const std::string& name : names) again += "," + one_hash_names::json_name(name) + R"(:{"name":"x"})";
  options.refuse_duplicates = false;
  compared = base::name_comparisons();
  read = jr::read_text(R"({"named":{)" + members + again + "}}", kDocValue, &doc, options);
  compared = base::name_comparisons() - compared;
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->good(2));
  EXPECT_EQ(doc.named.size(), names.size());
  EXPECT_GE(compared, names.size());
  EXPECT_LE(compared, names.size() + 16);
}

// Limits of the text hold everywhere, in skipped and kept values too.
TEST(JsonRecord, DepthAndRepeatedNamesFailTheWholeText) {
  jr::ReadOptions options;
  options.faults = jr::Faults::kMarkFaults;
  options.max_depth = 4;
  options.refuse_duplicates = true;
  const char* refused[] = {
      R"({"other":[[[[1]]]]})", R"({"kept":[[[{}]]]})",  R"({"other":{"a":1,"a":2}})",
      R"({"kept":{"a":1,"a":2}})", R"({"ok":true,"ok":true})", R"({"named":{"a":{"name":"x"},"a":{"name":"x"}}})",
      R"({"x":1,"x":1})",       "{} x",                   "\xEF\xBB\xBF{}",
      " ",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Doc doc;
    EXPECT_FALSE(jr::read_text(text, kDocValue, &doc, options).ok());
  }
  Doc doc;
  EXPECT_FALSE(jr::read_text(std::string_view("{}\0", 3), kDocValue, &doc, options).ok());
  EXPECT_TRUE(jr::read_text(R"({"other":[[1]],"kept":[[{}]]})", kDocValue, &doc, options).ok());
}

}  // namespace
