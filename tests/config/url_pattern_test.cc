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
  constexpr Case kCases[] = {
      {"https://morvane.example/*", nullptr, "morvane.example", -1},
      {"HTTPS://Morvane.Example/*", nullptr, "morvane.example", -1},
      {"https://morvane.example:443/*", nullptr, "morvane.example", -1},
      {"https://localhost:8443/*", nullptr, "localhost", 8443},
      {"https://127.0.0.1/*", nullptr, "127.0.0.1", -1},
      {"https://0x7f.1/*", nullptr, "127.0.0.1", -1},
      {"https://[::1]:9443/*", nullptr, "[::1]", 9443},
      {"https://b\xc3\xbc" "cher.example/*", nullptr, "xn--bcher-kva.example", -1},
      {"https://xn--zz.example/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://\xff.example/*", "url_pattern_invalid_host", nullptr, 0},
      {"http://morvane.example/*", "url_pattern_unsupported", nullptr, 0},
      {"wss://morvane.example/*", "url_pattern_unsupported", nullptr, 0},
      {"morvane.example/*", "url_pattern_unsupported", nullptr, 0},
      {"", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example/", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example/**", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example/workspace/*", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example/*?x", "url_pattern_unsupported", nullptr, 0},
      {"https://morvane.example/*#x", "url_pattern_unsupported", nullptr, 0},
      {"https://*.morvane.example/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://:host/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://(a|b).example/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://user@morvane.example/*", "url_pattern_unsupported", nullptr, 0},
      {"https:///*", "url_pattern_invalid_host", nullptr, 0},
      {"https://1.2.3.4.5/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://[::1/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://[zz]/*", "url_pattern_invalid_host", nullptr, 0},
      {"https://morvane.example:/*", "url_pattern_invalid_port", nullptr, 0},
      {"https://morvane.example:65536/*", "url_pattern_invalid_port", nullptr, 0},
      {"https://morvane.example:123456/*", "url_pattern_invalid_port", nullptr, 0},
      {"https://morvane.example:*/*", "url_pattern_invalid_port", nullptr, 0},
      {"https://morvane.example:443x/*", "url_pattern_unsupported", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto pattern = UrlPattern::compile(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(pattern.ok());
      EXPECT_EQ(pattern.error(), c.error);
      continue;
    }
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->source(), c.text);
    EXPECT_EQ(pattern->host(), c.host);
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
      {"https://morvane.example/*", "https://morvane.example/", true},
      {"https://b\xc3\xbc" "cher.example/*", "https://xn--bcher-kva.example/x", true},
      {"https://xn--bcher-kva.example/*", "https://B\xc3\x9c" "CHER.example/", true},
      {"https://morvane.example/*", "https://morvane.example", true},
      {"https://morvane.example/*", "https://morvane.example/a/b?c=1#d", true},
      {"https://morvane.example/*", "https://morvane.example:443/x", true},
      {"https://morvane.example/*", "HTTPS://MORVANE.EXAMPLE/X", true},
      // Credentials are "*" in a pattern that names none.
      {"https://morvane.example/*", "https://user:pw@morvane.example/", true},
      {"https://morvane.example/*", "https://morvane.example:8443/", false},
      {"https://morvane.example/*", "https://morvane.example:80/", false},
      {"https://morvane.example/*", "http://morvane.example/", false},
      {"https://morvane.example/*", "wss://morvane.example/", false},
      {"https://morvane.example/*", "https://sub.morvane.example/", false},
      {"https://morvane.example/*", "https://morvane.example.evil.test/", false},
      {"https://morvane.example/*", "https://evilmorvane.example/", false},
      {"https://morvane.example/*", "https://morvane.example./", false},
      {"https://morvane.example/*", "https://evil.test/?https://morvane.example/", false},
      {"https://morvane.example/*", "https://morvane.example@evil.test/", false},
      {"https://morvane.example/*", "blob:https://morvane.example/1", false},
      {"https://morvane.example/*", "not a url", false},
      {"https://morvane.example:443/*", "https://morvane.example/", true},
      {"https://localhost:8443/*", "https://localhost:8443/p", true},
      {"https://localhost:8443/*", "https://localhost/p", false},
      {"https://127.0.0.1/*", "https://2130706433/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.url);
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->test(std::string_view(c.url)), c.accepted);
  }
}

TEST(GlobPattern, MatchesTheWholeLabelCaseSensitively) {
  auto main = GlobPattern::compile("main");
  ASSERT_TRUE(main.ok());
  EXPECT_TRUE(main->matches("main"));
  for (const char* label : {"Main", "MAIN", "mai", "main2", " main", "", "xmain"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(main->matches(label));
  }
}

TEST(GlobPattern, RefusesWildcardSyntaxAndEmptyText) {
  EXPECT_EQ(GlobPattern::compile("").error(), "glob_empty");
  for (const char* text : {"*", "ma?n", "m[a]in", "{main,x}", "main\\", "!main"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(GlobPattern::compile(text).error(), "glob_unsupported_syntax");
  }
}

}  // namespace
