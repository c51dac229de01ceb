// The handler texts of the page bridge, as the web process may send them.

#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::bridge {
namespace {

// An empty `expected` means the whole text must be refused, not that it holds zero calls.
struct Case {
  const char* what;
  // A std::string rather than a C string, because one row carries a NUL byte. That row passes its
  // length: 17 bytes in all, of which the last 7 are the body.
  std::string text;
  std::optional<HandlerCalls> expected;
};

HandlerCall call(std::string id, std::string command, std::string body) {
  return HandlerCall{std::move(id), std::move(command), std::move(body)};
}

HandlerCalls calls(uint64_t document, std::string key, std::vector<HandlerCall> list) {
  return HandlerCalls{document, std::move(key), std::move(list)};
}

TEST(BridgeMessage, ReadsCallsAndRefusesIncompleteTexts) {
  // A text is a document number line, a key line, then records parted by the byte 0x1e, each an id
  // line, a name line and a body. The body may be empty, but the line feed after the name may not
  // be missing: "1:2\nc" between two good records refuses all three. The literals are split after
  // \x1e because the hex escape would otherwise take in the digit that follows.
  // 12345678901234567890 would fit in 64 bits and still reads as 0, while nineteen nines are kept,
  // so the bound is on the digits and not on overflow.
  const Case cases[] = {
      {.what = "a call", .text = "3\nk3y\n3:17\nstore_get\n{\"ns\":\"n\"}",
       .expected = calls(3, "k3y", {call("3:17", "store_get", "{\"ns\":\"n\"}")})},
      {.what = "three calls in order", .text = "3\nk\n3:1\na\n{}\x1e" "3:2\nb\n[1]\x1e" "3:3\nc\n",
       .expected = calls(3, "k", {call("3:1", "a", "{}"), call("3:2", "b", "[1]"), call("3:3", "c", "")})},
      {.what = "arguments keep their line feeds and NUL bytes", .text = std::string("1\nk\n1:1\nc\n[\n\"\0\"]\n", 17),
       .expected = calls(1, "k", {call("1:1", "c", std::string("[\n\"\0\"]\n", 7))})},
      {.what = "a name percent-decoded", .text = "2\nk\n2:1\nplugin%3Aprocess%7Crestart\n{}",
       .expected = calls(2, "k", {call("2:1", "plugin:process|restart", "{}")})},
      {.what = "a name that is not ASCII", .text = "2\nk\n2:1\n%E5%90%8D\n{}",
       .expected = calls(2, "k", {call("2:1", "\xe5\x90\x8d", "{}")})},
      // A page's lone surrogate comes as the three bytes of its code point.
      {.what = "a name holding a lone surrogate", .text = "2\nk\n2:1\na%ED%A0%80\n{}",
       .expected = calls(2, "k", {call("2:1", "a\xed\xa0\x80", "{}")})},
      {.what = "a document given no key", .text = "0\n\n0:5\nstore_get\n{}",
       .expected = calls(0, "", {call("0:5", "store_get", "{}")})},
      {.what = "no document number", .text = "x1\nk\n1\nc\n{}", .expected = calls(0, "k", {call("1", "c", "{}")})},
      {.what = "a document number of 20 digits", .text = "12345678901234567890\nk\n1\nc\n{}",
       .expected = calls(0, "k", {call("1", "c", "{}")})},
      {.what = "the largest document number", .text = "9999999999999999999\nk\n1\nc\n{}",
       .expected = calls(9999999999999999999ull, "k", {call("1", "c", "{}")})},
      {.what = "an empty record after the last separator", .text = "1\nk\n1:1\nc\n{}\x1e", .expected = std::nullopt},
      {.what = "a record of one line feed among good ones", .text = "1\nk\n1:1\nc\n{}\x1e" "1:2\nc\x1e" "1:3\nc\n{}",
       .expected = std::nullopt},
      {.what = "no record", .text = "1\nk\n", .expected = std::nullopt},
      {.what = "a call without its name line", .text = "1\nk\n1:1\nstore_get", .expected = std::nullopt},
      {.what = "nothing", .text = "", .expected = std::nullopt},
      {.what = "an introduction is no call", .text = "hello\nhttps://localhost/workspace", .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_handler_calls(c.text);
    // ASSERT and not EXPECT, since the lines below dereference both optionals; a row refused on
    // both sides ends at the `continue`.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->document, c.expected->document);
    EXPECT_EQ(got->key, c.expected->key);
    // Stops before the loop would index past the shorter list.
    ASSERT_EQ(got->calls.size(), c.expected->calls.size());
    for (size_t i = 0; i < got->calls.size(); ++i) {
      EXPECT_EQ(got->calls[i].id, c.expected->calls[i].id);
      EXPECT_EQ(got->calls[i].command, c.expected->calls[i].command);
      EXPECT_EQ(got->calls[i].body, c.expected->calls[i].body);
    }
  }
}

TEST(BridgeMessage, OnlyAnswersWithoutTheSeparatorFitInARecord) {
  // The separator is escaped here, as six plain characters, so the byte itself is absent; the last
  // check holds the raw byte.
  EXPECT_TRUE(fits_in_record("\"quote \\u001e\""));
  EXPECT_TRUE(fits_in_record(""));
  EXPECT_FALSE(fits_in_record("\"\x1e\""));
}

TEST(BridgeMessage, IntroductionCarriesTheLocation) {
  // Only the first line feed divides the text; a later one stays part of the location.
  EXPECT_EQ(hello_href("hello\nhttps://localhost/workspace?a=1\nb"), "https://localhost/workspace?a=1\nb");
  EXPECT_EQ(hello_href("hello\n"), "");
  // Without the line feed it is no introduction at all, which differs from one with an empty
  // location.
  EXPECT_EQ(hello_href("hello"), std::nullopt);
  // The word counts only as the first line, so a command named hello is not mistaken for an
  // introduction.
  EXPECT_EQ(hello_href("1\nk\n1:1\nhello\n{}"), std::nullopt);
}

}  // namespace
}  // namespace platform::bridge
