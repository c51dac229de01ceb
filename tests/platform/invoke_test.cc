// One call's answer channel: answered once, and error values as the page
// reads them.

#include "platform/invoke.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace platform
