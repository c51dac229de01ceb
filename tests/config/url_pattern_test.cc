/*
 * Checks the two matchers declared in the included headers: UrlPattern, which accepts URLs by
 * scheme, host and port, and GlobPattern, which here matches a literal label. Both are compiled
 * from text first, and a refused text yields an error code instead of a pattern. The tables
 * therefore cover compilation and matching separately, and a matching test stops at once if its
 * pattern does not compile.
 */
#include "config/url_pattern.h"

#include <gtest/gtest.h>

#include "config/glob.h"

namespace {

using config::GlobPattern;
using config::UrlPattern;

TEST(UrlPattern, CompilesOnlyTheHttpsHostForm) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: compiles
    const char* host;
    int port;           // -1: default
  };
  // Host spellings are normalized: in "0x7f.1" the hex part is 127 and the last part fills the
  // remaining three bytes, giving 127.0.0.1. Port 443 is the https default and is stored as no
  // port. The code depends on what is wrong: 65536 is an invalid port, while "443x" makes the
  // whole form unsupported. Literals such as "\xbc" "cher" are split because a hex escape would
  // otherwise take in the following 'c' as another digit.
  constexpr Case kCases[] = {
      {.text = "https://morvane.example/*", .error = nullptr, .host = "morvane.example", .port = -1},
      {.text = "HTTPS://Morvane.Example/*", .error = nullptr, .host = "morvane.example", .port = -1},
      {.text = "https://morvane.example:443/*", .error = nullptr, .host = "morvane.example", .port = -1},
      {.text = "https://localhost:8443/*", .error = nullptr, .host = "localhost", .port = 8443},
      {.text = "https://127.0.0.1/*", .error = nullptr, .host = "127.0.0.1", .port = -1},
      {.text = "https://0x7f.1/*", .error = nullptr, .host = "127.0.0.1", .port = -1},
      {.text = "https://[::1]:9443/*", .error = nullptr, .host = "[::1]", .port = 9443},
      {.text = "https://b\xc3\xbc" "cher.example/*", .error = nullptr, .host = "xn--bcher-kva.example", .port = -1},
      {.text = "https://xn--zz.example/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://\xff.example/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "http://morvane.example/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "wss://morvane.example/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "morvane.example/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example/", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example/**", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example/workspace/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example/*?x", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://morvane.example/*#x", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https://*.morvane.example/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://:host/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://(a|b).example/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://user@morvane.example/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
      {.text = "https:///*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://1.2.3.4.5/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://[::1/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://[zz]/*", .error = "url_pattern_invalid_host", .host = nullptr, .port = 0},
      {.text = "https://morvane.example:/*", .error = "url_pattern_invalid_port", .host = nullptr, .port = 0},
      {.text = "https://morvane.example:65536/*", .error = "url_pattern_invalid_port", .host = nullptr, .port = 0},
      {.text = "https://morvane.example:123456/*", .error = "url_pattern_invalid_port", .host = nullptr, .port = 0},
      {.text = "https://morvane.example:*/*", .error = "url_pattern_invalid_port", .host = nullptr, .port = 0},
      {.text = "https://morvane.example:443x/*", .error = "url_pattern_unsupported", .host = nullptr, .port = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto pattern = UrlPattern::compile(c.text);
    // Refused rows end here, so their null host is never compared; only the error code counts.
    if (c.error != nullptr) {
      ASSERT_FALSE(pattern.ok());
      EXPECT_EQ(pattern.error(), c.error);
      continue;
    }
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    // The source keeps the text as it was given, upper case and ":443" included, while the host
    // beside it is normalized.
    EXPECT_EQ(pattern->source(), c.text);
    EXPECT_EQ(pattern->host(), c.host);
    // A port of -1 in the table means the pattern must hold no port at all, not a stored 443.
    if (c.port < 0) {
      EXPECT_FALSE(pattern->port().has_value());
    } else {
      EXPECT_EQ(pattern->port(), c.port);
    }
  }
}

TEST(UrlPattern, AcceptsEveryHttpsUrlOnExactlyTheHostAndPort) {
  struct Case {
    const char* pattern;
    const char* url;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example/", .accepted = true},
      {.pattern = "https://b\xc3\xbc" "cher.example/*", .url = "https://xn--bcher-kva.example/x", .accepted = true},
      {.pattern = "https://xn--bcher-kva.example/*", .url = "https://B\xc3\x9c" "CHER.example/", .accepted = true},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example", .accepted = true},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example/a/b?c=1#d", .accepted = true},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example:443/x", .accepted = true},
      {.pattern = "https://morvane.example/*", .url = "HTTPS://MORVANE.EXAMPLE/X", .accepted = true},
      // Credentials are "*" in a pattern that names none.
      {.pattern = "https://morvane.example/*", .url = "https://user:pw@morvane.example/", .accepted = true},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example:8443/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example:80/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "http://morvane.example/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "wss://morvane.example/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://sub.morvane.example/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example.evil.test/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://evilmorvane.example/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example./", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://evil.test/?https://morvane.example/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "https://morvane.example@evil.test/", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "blob:https://morvane.example/1", .accepted = false},
      {.pattern = "https://morvane.example/*", .url = "not a url", .accepted = false},
      {.pattern = "https://morvane.example:443/*", .url = "https://morvane.example/", .accepted = true},
      {.pattern = "https://localhost:8443/*", .url = "https://localhost:8443/p", .accepted = true},
      {.pattern = "https://localhost:8443/*", .url = "https://localhost/p", .accepted = false},
      {.pattern = "https://127.0.0.1/*", .url = "https://2130706433/", .accepted = true},
  };
  for (const auto& c : kCases) {
    // Many rows share one pattern, so the trace needs the URL as well to point at the failing
    // case.
    SCOPED_TRACE(std::string(c.pattern) + " " + c.url);
    auto pattern = UrlPattern::compile(c.pattern);
    // Fatal, since a pattern that failed to compile has nothing to test against.
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->test(std::string_view(c.url)), c.accepted);
  }
}

TEST(GlobPattern, MatchesTheWholeLabelCaseSensitively) {
  auto main = GlobPattern::compile("main");
  ASSERT_TRUE(main.ok());
  EXPECT_TRUE(main->matches("main"));
  // One label for each way to miss: different case, cut short, extended at either end, padded with
  // a space, or empty. A prefix or substring match would let some of these through.
  for (const char* label : {"Main", "MAIN", "mai", "main2", " main", "", "xmain"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(main->matches(label));
  }
}

// Special characters are refused at compile time and not taken literally, so a text like "ma?n"
// can never become a pattern that silently matches just itself.
TEST(GlobPattern, RefusesWildcardSyntaxAndEmptyText) {
  EXPECT_EQ(GlobPattern::compile("").error(), "glob_empty");
  // "main\\" is the word followed by a single backslash, so an escape with nothing after it is
  // refused too. A leading '!' is treated the same way as the wildcard characters.
  for (const char* text : {"*", "ma?n", "m[a]in", "{main,x}", "main\\", "!main"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(GlobPattern::compile(text).error(), "glob_unsupported_syntax");
  }
}

}  // namespace
