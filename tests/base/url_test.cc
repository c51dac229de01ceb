#include "base/url.h"

#include <gtest/gtest.h>

namespace {

constexpr int kNoPort = -1;

struct Case {
  const char* input;
  const char* href;    // nullptr: the text is no absolute URL
  const char* origin;
  const char* host;    // nullptr: no host
  int port;
  const char* username;
  const char* password;
};

constexpr Case kCases[] = {
    // Special schemes: case, default ports, credentials.
    {"https://morvane.example/workspace", "https://morvane.example/workspace", "https://morvane.example",
     "morvane.example", kNoPort, "", ""},
    {"HTTPS://MorVane.EXAMPLE:443/a?b#c", "https://morvane.example/a?b#c", "https://morvane.example",
     "morvane.example", kNoPort, "", ""},
    {"https://morvane.example:8443/", "https://morvane.example:8443/", "https://morvane.example:8443",
     "morvane.example", 8443, "", ""},
    {"http://morvane.localhost:80/x", "http://morvane.localhost/x", "http://morvane.localhost",
     "morvane.localhost", kNoPort, "", ""},
    {"https://morvane.example:80/", "https://morvane.example:80/", "https://morvane.example:80", "morvane.example",
     80, "", ""},
    {"http://h:/", "http://h/", "http://h", "h", kNoPort, "", ""},
    {"ws://h:80/s", "ws://h/s", "ws://h", "h", kNoPort, "", ""},
    {"wss://h:443", "wss://h/", "wss://h", "h", kNoPort, "", ""},
    {"ftp://h:21/f", "ftp://h/f", "ftp://h", "h", kNoPort, "", ""},
    {"https://user:pw@morvane.example/", "https://user:pw@morvane.example/", "https://morvane.example",
     "morvane.example", kNoPort, "user", "pw"},
    {"https://user@morvane.example/", "https://user@morvane.example/", "https://morvane.example",
     "morvane.example", kNoPort, "user", ""},
    {"https://:pw@h/", "https://:pw@h/", "https://h", "h", kNoPort, "", "pw"},
    {"https://a@b@h/", "https://a%40b@h/", "https://h", "h", kNoPort, "a%40b", ""},
    {"https://morvane.example@evil.example/", "https://morvane.example@evil.example/", "https://evil.example",
     "evil.example", kNoPort, "morvane.example", ""},
    // Input clean-up and slashes.
    {"  \t https://h/a\tb\n  ", "https://h/ab", "https://h", "h", kNoPort, "", ""},
    {"https:\\\\h\\a\\b", "https://h/a/b", "https://h", "h", kNoPort, "", ""},
    {"https:h/p", "https://h/p", "https://h", "h", kNoPort, "", ""},
    {"https:///h/p", "https://h/p", "https://h", "h", kNoPort, "", ""},
    {"https://h", "https://h/", "https://h", "h", kNoPort, "", ""},
    {"https://h/a/./b/../c", "https://h/a/c", "https://h", "h", kNoPort, "", ""},
    {"https://h/a/%2e%2E/b", "https://h/b", "https://h", "h", kNoPort, "", ""},
    {"https://h/../..", "https://h/", "https://h", "h", kNoPort, "", ""},
    {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f", "https://h", "h", kNoPort, "", ""},
    {"https://h/?'", "https://h/?%27", "https://h", "h", kNoPort, "", ""},
    {"https://h/#a#b?c", "https://h/#a#b?c", "https://h", "h", kNoPort, "", ""},
    {"https://h/\xc3\xa9", "https://h/%C3%A9", "https://h", "h", kNoPort, "", ""},
    // IP addresses.
    {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "http://127.0.0.1:8080", "127.0.0.1", 8080, "", ""},
    {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", kNoPort, "", ""},
    {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", kNoPort, "", ""},
    {"http://010.0.0.1/", "http://8.0.0.1/", "http://8.0.0.1", "8.0.0.1", kNoPort, "", ""},
    {"http://[0:0:0:0:0:0:0:1]:443/", "http://[::1]:443/", "http://[::1]:443", "[::1]", 443, "", ""},
    {"http://[2001:DB8::0:1]/", "http://[2001:db8::1]/", "http://[2001:db8::1]", "[2001:db8::1]", kNoPort, "", ""},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]", "[::ffff:7f00:1]",
     kNoPort, "", ""},
    {"http://1.2.3.4.5/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"http://99999999999x/", "http://99999999999x/", "http://99999999999x", "99999999999x", kNoPort, "", ""},
    {"http://[::1/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"http://[::1]x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    // Refused hosts and ports.
    {"https:///", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://user@/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://:443/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h:65536/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h:99999999999999999999/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h:8x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h:-1/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://ho st/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h%41/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    // A host that is not ASCII is converted (see ConvertsHostsToAscii).
    {"https://h\xc3\xa9/", "https://xn--h-bga/", "https://xn--h-bga", "xn--h-bga", kNoPort, "", ""},
    {"https://h^x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h|x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h<x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h\x01x/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h\x7fx/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"https://h:1:2/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    // Not absolute URLs.
    {"", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"/workspace", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"morvane.example/x", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"1http://h/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"ht tp://h/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    // Our own scheme and other non-special schemes: opaque origin, host case kept.
    {"morvane://localhost/index.html", "morvane://localhost/index.html", "null", "localhost", kNoPort, "", ""},
    {"MORVANE://LocalHost/", "morvane://LocalHost/", "null", "LocalHost", kNoPort, "", ""},
    {"morvane://localhost:80/", "morvane://localhost:80/", "null", "localhost", 80, "", ""},
    {"morvane://localhost", "morvane://localhost", "null", "localhost", kNoPort, "", ""},
    {"morvane:///x", "morvane:///x", "null", "", kNoPort, "", ""},
    {"morvane://u:p@localhost/", "morvane://u:p@localhost/", "null", "localhost", kNoPort, "u", "p"},
    {"morvane://local host/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    {"morvane:\\\\localhost\\x", "morvane:\\\\localhost\\x", "null", nullptr, kNoPort, "", ""},
    {"web+x:/a/../b", "web+x:/b", "null", nullptr, kNoPort, "", ""},
    {"web+x:/.//a", "web+x:/.//a", "null", nullptr, kNoPort, "", ""},
    {"about:blank", "about:blank", "null", nullptr, kNoPort, "", ""},
    {"data:text/html,<b>x</b>#f", "data:text/html,<b>x</b>#f", "null", nullptr, kNoPort, "", ""},
    {"file:///home/u/a.html", "file:///home/u/a.html", "null", "", kNoPort, "", ""},
    {"file://localhost/etc", "file:///etc", "null", "", kNoPort, "", ""},
    {"file://server/share", "file://server/share", "null", "server", kNoPort, "", ""},
    {"file:/etc", "file:///etc", "null", "", kNoPort, "", ""},
    {"file://h:1/", nullptr, nullptr, nullptr, kNoPort, nullptr, nullptr},
    // blob: the origin of the inner URL when it is http(s).
    {"blob:https://morvane.example/1234", "blob:https://morvane.example/1234", "https://morvane.example", nullptr,
     kNoPort, "", ""},
    {"blob:http://morvane.localhost:80/1", "blob:http://morvane.localhost:80/1", "http://morvane.localhost",
     nullptr, kNoPort, "", ""},
    {"blob:morvane://localhost/1", "blob:morvane://localhost/1", "null", nullptr, kNoPort, "", ""},
    {"blob:ftp://h/1", "blob:ftp://h/1", "null", nullptr, kNoPort, "", ""},
    {"blob:nonsense", "blob:nonsense", "null", nullptr, kNoPort, "", ""},
    {"blob://h/x", "blob://h/x", "null", "h", kNoPort, "", ""},
};

TEST(Url, ParsesSerialisesAndGivesOrigins) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = base::url_parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialize(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
    if (c.host == nullptr) {
      EXPECT_FALSE(url->host.has_value()) << *url->host;
    } else {
      ASSERT_TRUE(url->host.has_value());
      EXPECT_EQ(*url->host, c.host);
    }
    if (c.port == kNoPort) {
      EXPECT_FALSE(url->port.has_value()) << *url->port;
    } else {
      ASSERT_TRUE(url->port.has_value());
      EXPECT_EQ(*url->port, c.port);
    }
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
  }
}

TEST(Url, SplitsPathQueryAndFragment) {
  auto url = base::url_parse("https://h/a/b?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");

  auto empty = base::url_parse("https://h/?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");

  auto none = base::url_parse("https://h");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query.has_value());
  EXPECT_FALSE(none->fragment.has_value());

  auto opaque = base::url_parse("data:text/plain,a?b#c");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->path, "text/plain,a");
  EXPECT_EQ(opaque->query, "b");
  EXPECT_EQ(opaque->fragment, "c");
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(base::default_port("http"), 80);
  EXPECT_EQ(base::default_port("https"), 443);
  EXPECT_EQ(base::default_port("ws"), 80);
  EXPECT_EQ(base::default_port("wss"), 443);
  EXPECT_EQ(base::default_port("ftp"), 21);
  EXPECT_FALSE(base::default_port("file").has_value());
  EXPECT_FALSE(base::default_port("morvane").has_value());
  EXPECT_FALSE(base::default_port("HTTP").has_value());
}

TEST(Url, ConvertsHostsToAscii) {
  struct IdnCase {
    const char* input;
    const char* host;  // nullptr: refused
  };
  constexpr IdnCase kIdnCases[] = {
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
      {"https://B\xc3\x9c" "CHER.Example:8443/", "xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"https://fa\xc3\x9f.de/", "xn--fa-hia.de"},  // non-transitional: the sharp s stays
      {"https://\xef\xbd\x85\xef\xbd\x98.com/", "ex.com"},  // full-width letters
      {"https://a\xe3\x80\x82" "b\xef\xbc\x8e" "c\xef\xbd\xa1" "d/", "a.b.c.d"},  // ideographic full stops
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "127.0.0.1"},  // then read as IPv4
      {"https://b\xc3\xbc" "cher.a--b.-x-.example./", "xn--bcher-kva.a--b.-x-.example."},  // ASCII labels as before
      {"https://xn--zz.example/", nullptr},  // invalid punycode
      {"https://xn--.example/", nullptr},
      {"https://b\xc3\xbc" "cher.xn--a.example/", nullptr},
      {"https://\xff.example/", nullptr},  // not UTF-8
      {"https://\xc3.example/", nullptr},
      {"https://b%C3%BC" "cher.example/", nullptr},  // percent-encoded hosts stay refused
      {"https://b\xc3\xbc" "cher\xef\xbc\x8f" "x.example/", nullptr},  // a full-width solidus
  };
  for (const auto& c : kIdnCases) {
    SCOPED_TRACE(c.input);
    auto url = base::url_parse(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(*url->host, c.host);
  }
  auto url = base::url_parse("https://b\xc3\xbc" "cher.example/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->origin(), "https://xn--bcher-kva.example");
  EXPECT_EQ(url->serialize(), "https://xn--bcher-kva.example/");
}

}  // namespace
