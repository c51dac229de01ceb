/*
 * Drives request_consent against a fake dialog service and a fake window, checking what the user
 * would see and which error comes back. The consent cases queue the dialog's answer first, then
 * make the request, then read what the fake recorded. Together they fix the order of the checks:
 * the body's size, the page's origin, the dialog, the origin once more, and last the answer. The
 * final test covers the text environment_summary builds from a status.
 */
#include "workspace_cli/consent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace_cli/consent_fixture.h"

namespace workspace_cli {
namespace {

using platform::MessageAnswer;
using namespace workspace_cli_test;  // the calling page and its helpers

TEST(RequestConsent, TheDialogAsShown) {
  Caller c;
  c.dialogs->push_message(MessageAnswer::kYes);
  DialogBody body("第一行\n");
  body.add_value("第二行");
  EXPECT_EQ(error_of(request_consent(c.caller(), "标题", std::move(body), "确定")), "ok");
  ASSERT_EQ(c.dialogs->messages().size(), 1u);
  const platform::MessageDialog d = c.dialogs->messages()[0];
  EXPECT_EQ(d.title, "标题");
  EXPECT_EQ(d.body, "第一行\n第二行");
  ASSERT_EQ(d.values.size(), 1u) << "the value's place goes with the body";
  // The span counts bytes of the UTF-8 body with its end exclusive: the first line takes 3 * 3 + 1
  // = 10 bytes, so the value runs from 10 to 19.
  EXPECT_EQ(d.body.substr(d.values[0].begin, d.values[0].end - d.values[0].begin), "第二行");
  EXPECT_EQ(d.yes_label, "确定");
  EXPECT_EQ(d.cancel_label, "取消");
  EXPECT_FALSE(d.no_label.has_value()) << "exactly two buttons";
  EXPECT_EQ(d.level, platform::MessageLevel::kWarning);
  EXPECT_EQ(d.parent, c.webview);
}

TEST(RequestConsent, BodyLimitComesBeforeEverything) {
  {
    Caller c;
    c.dialogs->push_message(MessageAnswer::kYes);
    // The limit includes its last byte and counts the body alone: 16384 bytes pass even with a
    // title and a label beside them.
    EXPECT_EQ(error_of(request_consent(c.caller(), "t", DialogBody(std::string(16384, 'b')), "ok")), "ok");
    EXPECT_EQ(c.dialogs->messages().at(0).body.size(), 16384u);
  }
  // One byte more gets the same code from the foreign page as from the hosted one, so the size is
  // judged before the origin.
  for (const char* url : {kHostedPage, kForeignPage}) {
    Caller c(url);
    c.dialogs->push_message(MessageAnswer::kYes);
    EXPECT_EQ(error_of(request_consent(c.caller(), "t", DialogBody(std::string(16385, 'b')), "ok")), kConsentTooLarge) << url;
    EXPECT_EQ(c.dialogs->calls(), 0u);
  }
}

TEST(RequestConsent, AnswersAndOriginAroundTheDialog) {
  struct Case {
    std::optional<std::string> url_before;
    MessageAnswer answer;
    const char* navigate_while_open;  // nullptr: stays
    std::string expected;
    size_t dialogs_shown;
  };
  // A page that moves while the dialog is open gets kOriginDenied even for a cancel, so the new
  // page does not learn the answer. On a page that stayed, kNo and kCancel end alike.
  const std::vector<Case> cases = {
      {.url_before = kHostedPage, .answer = MessageAnswer::kYes, .navigate_while_open = nullptr, .expected = "ok",
       .dialogs_shown = 1},
      {.url_before = "morvane://localhost/index.html", .answer = MessageAnswer::kYes, .navigate_while_open = nullptr,
       .expected = "ok", .dialogs_shown = 1},
      {.url_before = kHostedPage, .answer = MessageAnswer::kNo, .navigate_while_open = nullptr, .expected = kCancelled,
       .dialogs_shown = 1},
      {.url_before = kHostedPage, .answer = MessageAnswer::kCancel, .navigate_while_open = nullptr,
       .expected = kCancelled, .dialogs_shown = 1},
      {.url_before = kHostedPage, .answer = MessageAnswer::kYes, .navigate_while_open = kForeignPage,
       .expected = kOriginDenied, .dialogs_shown = 1},
      {.url_before = kHostedPage, .answer = MessageAnswer::kCancel, .navigate_while_open = kForeignPage,
       .expected = kOriginDenied, .dialogs_shown = 1},
      {.url_before = kForeignPage, .answer = MessageAnswer::kYes, .navigate_while_open = nullptr,
       .expected = kOriginDenied, .dialogs_shown = 0},
      {.url_before = std::nullopt, .answer = MessageAnswer::kYes, .navigate_while_open = nullptr,
       .expected = kOriginDenied, .dialogs_shown = 0},  // the window is gone
  };
  for (const auto& k : cases) {
    Caller c(k.url_before);
    // The hook sets the URL on the same window object the caller holds, so the origin check after
    // the dialog sees the move.
    c.dialogs->push_message(k.answer, k.navigate_while_open ? c.navigate_to(k.navigate_while_open)
                                                            : fakes::FakeDialogs::Hook{});
    EXPECT_EQ(error_of(request_consent(c.caller(), "t", DialogBody("b"), "ok")), k.expected)
        << k.url_before.value_or("(none)") << " / " << static_cast<int>(k.answer);
    EXPECT_EQ(c.dialogs->calls(), k.dialogs_shown);
  }
}

TEST(EnvironmentSummary, TheTwoLinesWithTheirValuesEscaped) {
  WorkspaceStatus s = sample_status();
  EXPECT_EQ(environment_summary(s).text(), "环境：家里的电脑 (ws-1)\n本机目录：/home/u/工作\n");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // b would join \xAE. The C of CLI below needs the same break.
  s.name = "a\xE2\x80\xAE" "b";            // U+202E
  s.root = "/r\xE2\x80\xA8" "CLI：/x";      // U+2028 would start a line of its own
  EXPECT_EQ(environment_summary(s).text(), "环境：a\\u{202e}b (ws-1)\n本机目录：/r\\u{2028}CLI：/x\n");
  // Each value, escaped, is one value of the body; the labels are not.
  EXPECT_EQ(value_texts(environment_summary(s)),
            (std::vector<std::string>{"a\\u{202e}b", "ws-1", "/r\\u{2028}CLI：/x"}));
}

}  // namespace
}  // namespace workspace_cli
