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
  EXPECT_EQ(*empty.json(), nlohmann::json::object());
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

}  // namespace
}  // namespace platform
