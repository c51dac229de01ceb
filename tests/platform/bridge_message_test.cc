// The handler texts of the page bridge, as the web process may send them.

#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::bridge {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::optional<HandlerCall> expected;
};

HandlerCall call(uint64_t document, std::string id, std::string key, std::string command, std::string body) {
  return HandlerCall{document, std::move(id), std::move(key), std::move(command), std::move(body)};
}

TEST(BridgeMessage, ReadsCallsAndRefusesShortTexts) {
  const Case cases[] = {
      {"a call", "3\n3:17\nk3y\nstore_get\n{\"ns\":\"n\"}", call(3, "3:17", "k3y", "store_get", "{\"ns\":\"n\"}")},
      {"arguments keep their line feeds and NUL bytes", std::string("1\n1:1\nk\nc\n[\n\"\0\"]\n", 17),
       call(1, "1:1", "k", "c", std::string("[\n\"\0\"]\n", 7))},
      {"a name percent-decoded", "2\n2:1\nk\nplugin%3Aprocess%7Crestart\n{}", call(2, "2:1", "k", "plugin:process|restart", "{}")},
      {"a name that is not ASCII", "2\n2:1\nk\n%E5%90%8D\n{}", call(2, "2:1", "k", "\xe5\x90\x8d", "{}")},
      {"a document given no key", "0\n0:5\n\nstore_get\n{}", call(0, "0:5", "", "store_get", "{}")},
      {"empty arguments", "9\n9:1\nk\nc\n", call(9, "9:1", "k", "c", "")},
      {"no document number", "x1\n1\nk\nc\n{}", call(0, "1", "k", "c", "{}")},
      {"a document number of 20 digits", "12345678901234567890\n1\nk\nc\n{}", call(0, "1", "k", "c", "{}")},
      {"the largest document number", "9999999999999999999\n1\nk\nc\n{}",
       call(9999999999999999999ull, "1", "k", "c", "{}")},
      {"three line feeds", "1\n1:1\nk\nstore_get", std::nullopt},
      {"nothing", "", std::nullopt},
      {"an introduction is no call", "hello\nhttps://localhost/workspace", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_handler_call(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->document, c.expected->document);
    EXPECT_EQ(got->id, c.expected->id);
    EXPECT_EQ(got->key, c.expected->key);
    EXPECT_EQ(got->command, c.expected->command);
    EXPECT_EQ(got->body, c.expected->body);
  }
}

TEST(BridgeMessage, IntroductionCarriesTheLocation) {
  EXPECT_EQ(hello_href("hello\nhttps://localhost/workspace?a=1\nb"), "https://localhost/workspace?a=1\nb");
  EXPECT_EQ(hello_href("hello\n"), "");
  EXPECT_EQ(hello_href("hello"), std::nullopt);
  EXPECT_EQ(hello_href("1\n1:1\nk\nhello\n{}"), std::nullopt);
}

}  // namespace
}  // namespace platform::bridge
