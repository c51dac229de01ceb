// One call's answer channel: answered once, and error values as the page
// reads them; a page's JSON body as the commands meet it.

#include "platform/invoke.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace platform {
namespace {

InvokeResolver resolver_into(std::vector<InvokeAnswer>& answers) {
  InvokeResolver resolver;
  resolver.command = "store_get";
  resolver.slot = std::make_shared<AnswerSlot>();
  resolver.slot->responder = [&answers](InvokeAnswer a) { answers.push_back(std::move(a)); };
  return resolver;
}

TEST(InvokeReturnResult, DeliversTheOneAnswer) {
  std::vector<InvokeAnswer> answers;
  const InvokeResolver resolver = resolver_into(answers);
  const InvokeResolver share = resolver;  // the framework's and the task's holds of one slot
  invoke_return_result(share, InvokeAnswer::error_text("store_invalid_key"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, InvokeAnswer::Kind::kError);
  EXPECT_EQ(answers[0].json, "\"store_invalid_key\"");
  EXPECT_FALSE(resolver.slot->responder.has_value());
}

// A second answer is a broken invariant of the dispatch: the process ends
// through the fatal-error road, never by a signal.
TEST(InvokeReturnResultDeathTest, ASecondAnswerEndsTheProcessWith101) {
  EXPECT_EXIT(
      {
        std::vector<InvokeAnswer> answers;
        const InvokeResolver resolver = resolver_into(answers);
        invoke_return_result(resolver, InvokeAnswer::ok("null"));
        invoke_return_result(resolver, InvokeAnswer::ok("null"));
      },
      ::testing::ExitedWithCode(101), "resolver consumed: a call of \"store_get\" was answered twice");
}

TEST(InvokeAnswer, ErrorTextsKeepThePageNamesAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {.what = "a code", .text = "store_invalid_key", .json = "\"store_invalid_key\""},
      {.what = "quotes and controls", .text = "a\"b\\c\n\x01", .json = "\"a\\\"b\\\\c\\n\\u0001\""},
      {.what = "UTF-8 unchanged", .text = "Command \xe5\x91\xbd not allowed by ACL",
       .json = "\"Command \xe5\x91\xbd not allowed by ACL\""},
      {.what = "a lone high surrogate of a page's name", .text = "Command a\xed\xa0\x80" "b not allowed by ACL",
       .json = "\"Command a\\ud800b not allowed by ACL\""},
      {.what = "a lone low surrogate at the end", .text = "x\xed\xbf\xbf", .json = "\"x\\udfff\""},
      {.what = "other bad bytes still become U+FFFD", .text = "\xff\xed\xa0\x80\xed\xa0",
       .json = "\"\xef\xbf\xbd\\ud800\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InvokeAnswer answer = InvokeAnswer::error_text(c.text);
    EXPECT_EQ(answer.kind, InvokeAnswer::Kind::kError);
    EXPECT_EQ(answer.json, c.json);
  }
}

// A page's JSON body as the commands meet it: every fault text names the
// command, and depth counts from the body (128 levels: the body and 127).
TEST(JsonPayload, FaultsNameTheCommandAndDepthLeavesMembersOut) {
  const Payload empty = json_payload("store_get", "", 128);
  EXPECT_EQ(*empty.json_value(), nlohmann::json::object());
  EXPECT_FALSE(empty.fault.has_value());

  const Payload garbage = json_payload("store_get", "x", 128);
  EXPECT_EQ(*garbage.json(), nlohmann::json::object());
  EXPECT_EQ(garbage.fault, "invalid JSON arguments for command `store_get`: invalid JSON at byte 1: invalid literal");

  const std::string text = R"({"ns":"a","x":"\ud800"})";
  const Payload member = json_payload("store_get", text, 128);
  EXPECT_FALSE(member.fault.has_value());
  EXPECT_EQ(*member.json(), nlohmann::json({{"ns", "a"}}));
  ASSERT_EQ(member.member_faults.size(), 1u);
  EXPECT_EQ(member.member_faults[0].first, "x");
  EXPECT_EQ(member.member_faults[0].second, "invalid JSON arguments for command `store_get`: " +
                                                 base::read_json(text).error());

  const std::string levels_127 = std::string(127, '[') + std::string(127, ']');
  const Payload deep = json_payload("store_get", R"({"a":)" + levels_127 + R"(,"b":[)" + levels_127 + "]}", 128);
  EXPECT_TRUE(deep.json()->contains("a"));
  EXPECT_FALSE(deep.json()->contains("b"));
  EXPECT_TRUE(deep.member_faults.empty());
}

// What every argument reader answers for `key` of a payload: the value or
// the error text, one line per reader.
std::string readings_of(const Payload& payload, std::string_view key) {
  std::string out;
  auto text = arg_string("store_get", key, payload);
  out += "string " + (text.ok() ? "ok " + *text : "err " + text.error()) + "\n";
  auto list = arg_string_list("store_get", key, payload);
  out += "list " + (list.ok() ? "ok " + nlohmann::json(*list).dump() : "err " + list.error()) + "\n";
  auto number = arg_unsigned("store_get", key, payload, 100, "a small number");
  out += "unsigned " + (number.ok() ? "ok " + std::to_string(*number) : "err " + number.error()) + "\n";
  nlohmann::json scratch;
  auto member = arg_member("store_get", key, payload, scratch);
  out += "member " + (member.ok() ? "ok " + (*member)->dump() : "err " + member.error()) + "\n";
  return out;
}

// A body that is an object of texts only is read without the parser, as its
// members; it meets every reader exactly as the same body read as a JSON
// value does, escapes and non-ASCII texts included.
TEST(JsonPayload, ObjectsOfTextsAnswerEveryReaderAsTheirJsonValue) {
  struct Case {
    std::string body;
    bool texts;  // read as its members
  };
  const Case kCases[] = {
      {R"({"ns":"bench","key":"k"})", true}, {R"({"key":"1","key":"2"})", true},
      {R"({"ns":"a","ns":"b","key":"k"})", true}, {"{}", true}, {"", false}, {R"({"ns":"","key":" 7 "})", true},
      {R"({"key":"[\"a\"]"})", true}, {R"({"ns":"a","key":5})", false}, {R"({"key":["a","b"]})", false},
      {R"({"key":"\u0041\n\ud83d\ude00"})", true}, {R"({"key":"a","x":"\ud800"})", false},
      {R"({"x":"\ud800","key":"b"})", false}, {"x", false}, {"[]", false}, {R"({"ns":"a","key":"k"} x)", false},
      {R"({"key":"k",})", false}, {"{\"key\":\"\xC3\xA9\"}", true}, {R"({"":"empty name"})", true},
      {R"({"k\u0065y":"escaped name"})", true},
  };
  const std::string keys[] = {"key", "ns", "absent", "x", ""};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const Payload payload = json_payload("store_get", c.body, 128);
    EXPECT_EQ(std::holds_alternative<base::TextMembers>(payload.value), c.texts);
    // The same body as a JSON value, with the same faults beside it.
    Payload as_value = payload;
    as_value.value = *payload.json_value();
    if (!c.body.empty() && !payload.fault) {
      auto read = base::read_json_members(c.body);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(*as_value.json(), read->value);
    }
    for (const std::string& key : keys) {
      SCOPED_TRACE("key " + key);
      EXPECT_EQ(readings_of(payload, key), readings_of(as_value, key));
    }
  }
  const Payload bytes = Payload::of_bytes("\x01\xff");
  EXPECT_FALSE(bytes.json_value().has_value());
  EXPECT_EQ(readings_of(bytes, "key"), readings_of(Payload::of_bytes(""), "key"));
}

}  // namespace
}  // namespace platform
