/*
 * Runs base::url_parse over tables of inputs and compares the serialised text, the origin and the
 * separate parts with fixed strings. The expected results largely follow the WHATWG URL Standard:
 * special schemes such as https get default ports, a host and a path, while other schemes keep
 * their host as written and have an opaque origin. One difference is that a percent-encoded host
 * is refused, not decoded. A first table covers whole URLs and a second covers hosts that need
 * conversion to ASCII; short tests between them cover the path, query and fragment, and the
 * default ports.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

constexpr int kNoPort = -1;

// One row of kCases. In a row with a null href the other columns are not read, whatever they hold.
// In a row that parses, only host may be null: href, origin, username and password are compared as
// strings and need real text, "" when there are no credentials. The rows use designated
// initialisers, which C++ accepts only in declaration order, so moving a field here means moving
// it in each row.
struct Case {
  const char* input;
  const char* href;    // nullptr: the text is no absolute URL
  // The four letters "null" are the written form of an opaque origin and are compared as text.
  // They are not the same as nullptr, which appears here just in rows that are refused.
  const char* origin;
  const char* host;    // nullptr: no host
  int port;
  const char* username;
  const char* password;
};

constexpr Case kCases[] = {
    // Special schemes: case, default ports, credentials.
    {.input = "https://morvane.example/workspace", .href = "https://morvane.example/workspace",
     .origin = "https://morvane.example", .host = "morvane.example", .port = kNoPort, .username = "", .password = ""},
    {.input = "HTTPS://MorVane.EXAMPLE:443/a?b#c", .href = "https://morvane.example/a?b#c",
     .origin = "https://morvane.example", .host = "morvane.example", .port = kNoPort, .username = "", .password = ""},
    {.input = "https://morvane.example:8443/", .href = "https://morvane.example:8443/",
     .origin = "https://morvane.example:8443", .host = "morvane.example", .port = 8443, .username = "", .password = ""},
    {.input = "http://morvane.localhost:80/x", .href = "http://morvane.localhost/x",
     .origin = "http://morvane.localhost", .host = "morvane.localhost", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "https://morvane.example:80/", .href = "https://morvane.example:80/",
     .origin = "https://morvane.example:80", .host = "morvane.example", .port = 80, .username = "", .password = ""},
    {.input = "http://h:/", .href = "http://h/", .origin = "http://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "ws://h:80/s", .href = "ws://h/s", .origin = "ws://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "wss://h:443", .href = "wss://h/", .origin = "wss://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "ftp://h:21/f", .href = "ftp://h/f", .origin = "ftp://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "https://user:pw@morvane.example/", .href = "https://user:pw@morvane.example/",
     .origin = "https://morvane.example", .host = "morvane.example", .port = kNoPort, .username = "user",
     .password = "pw"},
    {.input = "https://user@morvane.example/", .href = "https://user@morvane.example/",
     .origin = "https://morvane.example", .host = "morvane.example", .port = kNoPort, .username = "user",
     .password = ""},
    {.input = "https://:pw@h/", .href = "https://:pw@h/", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = "pw"},
    {.input = "https://a@b@h/", .href = "https://a%40b@h/", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "a%40b", .password = ""},
    {.input = "https://morvane.example@evil.example/", .href = "https://morvane.example@evil.example/",
     .origin = "https://evil.example", .host = "evil.example", .port = kNoPort, .username = "morvane.example",
     .password = ""},
    // Input clean-up and slashes.
    {.input = "  \t https://h/a\tb\n  ", .href = "https://h/ab", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https:\\\\h\\a\\b", .href = "https://h/a/b", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https:h/p", .href = "https://h/p", .origin = "https://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "https:///h/p", .href = "https://h/p", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h", .href = "https://h/", .origin = "https://h", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "https://h/a/./b/../c", .href = "https://h/a/c", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h/a/%2e%2E/b", .href = "https://h/b", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h/../..", .href = "https://h/", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h/a b?c d#e f", .href = "https://h/a%20b?c%20d#e%20f", .origin = "https://h", .host = "h",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "https://h/?'", .href = "https://h/?%27", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h/#a#b?c", .href = "https://h/#a#b?c", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "https://h/\xc3\xa9", .href = "https://h/%C3%A9", .origin = "https://h", .host = "h", .port = kNoPort,
     .username = "", .password = ""},
    // IP addresses.
    {.input = "http://127.0.0.1:8080/", .href = "http://127.0.0.1:8080/", .origin = "http://127.0.0.1:8080",
     .host = "127.0.0.1", .port = 8080, .username = "", .password = ""},
    {.input = "http://0x7f.1/", .href = "http://127.0.0.1/", .origin = "http://127.0.0.1", .host = "127.0.0.1",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "http://2130706433/", .href = "http://127.0.0.1/", .origin = "http://127.0.0.1", .host = "127.0.0.1",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "http://010.0.0.1/", .href = "http://8.0.0.1/", .origin = "http://8.0.0.1", .host = "8.0.0.1",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "http://[0:0:0:0:0:0:0:1]:443/", .href = "http://[::1]:443/", .origin = "http://[::1]:443",
     .host = "[::1]", .port = 443, .username = "", .password = ""},
    {.input = "http://[2001:DB8::0:1]/", .href = "http://[2001:db8::1]/", .origin = "http://[2001:db8::1]",
     .host = "[2001:db8::1]", .port = kNoPort, .username = "", .password = ""},
    {.input = "http://[::ffff:127.0.0.1]/", .href = "http://[::ffff:7f00:1]/", .origin = "http://[::ffff:7f00:1]",
     .host = "[::ffff:7f00:1]", .port = kNoPort, .username = "", .password = ""},
    {.input = "http://1.2.3.4.5/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "http://256.0.0.1/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "http://99999999999x/", .href = "http://99999999999x/", .origin = "http://99999999999x",
     .host = "99999999999x", .port = kNoPort, .username = "", .password = ""},
    {.input = "http://[::1/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "http://[1:2:3:4:5:6:7:8:9]/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "http://[::1]x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    // Refused hosts and ports.
    {.input = "https:///", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "https://user@/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://:443/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h:65536/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h:99999999999999999999/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h:8x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h:-1/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://ho st/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h%41/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    // A host that is not ASCII is converted (see ConvertsHostsToAscii).
    {.input = "https://h\xc3\xa9/", .href = "https://xn--h-bga/", .origin = "https://xn--h-bga", .host = "xn--h-bga",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "https://h^x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "https://h|x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "https://h<x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "https://h\x01x/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h\x7fx/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "https://h:1:2/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    // Not absolute URLs.
    {.input = "", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "/workspace", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "morvane.example/x", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "1http://h/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    {.input = "ht tp://h/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    // Our own scheme and other non-special schemes: opaque origin, host case kept.
    {.input = "morvane://localhost/index.html", .href = "morvane://localhost/index.html", .origin = "null",
     .host = "localhost", .port = kNoPort, .username = "", .password = ""},
    {.input = "MORVANE://LocalHost/", .href = "morvane://LocalHost/", .origin = "null", .host = "LocalHost",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "morvane://localhost:80/", .href = "morvane://localhost:80/", .origin = "null", .host = "localhost",
     .port = 80, .username = "", .password = ""},
    {.input = "morvane://localhost", .href = "morvane://localhost", .origin = "null", .host = "localhost",
     .port = kNoPort, .username = "", .password = ""},
    {.input = "morvane:///x", .href = "morvane:///x", .origin = "null", .host = "", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "morvane://u:p@localhost/", .href = "morvane://u:p@localhost/", .origin = "null", .host = "localhost",
     .port = kNoPort, .username = "u", .password = "p"},
    {.input = "morvane://local host/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort,
     .username = nullptr, .password = nullptr},
    {.input = "morvane:\\\\localhost\\x", .href = "morvane:\\\\localhost\\x", .origin = "null", .host = nullptr,
     .port = kNoPort, .username = "", .password = ""},
    {.input = "web+x:/a/../b", .href = "web+x:/b", .origin = "null", .host = nullptr, .port = kNoPort, .username = "",
     .password = ""},
    {.input = "web+x:/.//a", .href = "web+x:/.//a", .origin = "null", .host = nullptr, .port = kNoPort, .username = "",
     .password = ""},
    {.input = "about:blank", .href = "about:blank", .origin = "null", .host = nullptr, .port = kNoPort, .username = "",
     .password = ""},
    {.input = "data:text/html,<b>x</b>#f", .href = "data:text/html,<b>x</b>#f", .origin = "null", .host = nullptr,
     .port = kNoPort, .username = "", .password = ""},
    {.input = "file:///home/u/a.html", .href = "file:///home/u/a.html", .origin = "null", .host = "", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "file://localhost/etc", .href = "file:///etc", .origin = "null", .host = "", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "file://server/share", .href = "file://server/share", .origin = "null", .host = "server", .port = kNoPort,
     .username = "", .password = ""},
    {.input = "file:/etc", .href = "file:///etc", .origin = "null", .host = "", .port = kNoPort, .username = "",
     .password = ""},
    {.input = "file://h:1/", .href = nullptr, .origin = nullptr, .host = nullptr, .port = kNoPort, .username = nullptr,
     .password = nullptr},
    // blob: the origin of the inner URL when it is http(s).
    {.input = "blob:https://morvane.example/1234", .href = "blob:https://morvane.example/1234",
     .origin = "https://morvane.example", .host = nullptr, .port = kNoPort, .username = "", .password = ""},
    {.input = "blob:http://morvane.localhost:80/1", .href = "blob:http://morvane.localhost:80/1",
     .origin = "http://morvane.localhost", .host = nullptr, .port = kNoPort, .username = "", .password = ""},
    {.input = "blob:morvane://localhost/1", .href = "blob:morvane://localhost/1", .origin = "null", .host = nullptr,
     .port = kNoPort, .username = "", .password = ""},
    {.input = "blob:ftp://h/1", .href = "blob:ftp://h/1", .origin = "null", .host = nullptr, .port = kNoPort,
     .username = "", .password = ""},
    {.input = "blob:nonsense", .href = "blob:nonsense", .origin = "null", .host = nullptr, .port = kNoPort,
     .username = "", .password = ""},
    {.input = "blob://h/x", .href = "blob://h/x", .origin = "null", .host = "h", .port = kNoPort, .username = "",
     .password = ""},
};

// Each row is parsed once and the parts are then checked from that one result. SCOPED_TRACE adds
// the input to every failure message, which is what tells the rows apart.
TEST(Url, ParsesSerialisesAndGivesOrigins) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = base::url_parse(c.input);
    // A null href asks for refusal, and the row ends here because there is no URL left to compare.
    // The serialize() call in the message runs only if the expectation fails, that is, when a URL
    // does exist; when the expectation holds, the empty result is not dereferenced.
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    // This has to be an ASSERT, since the lines below dereference the result. A failure leaves the
    // whole test, so the rows after it are not run.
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

// The marks that separate the parts are not stored with them: scheme has no colon, query no "?"
// and fragment no "#". The query stays one string, with its "&" untouched.
TEST(Url, SplitsPathQueryAndFragment) {
  auto url = base::url_parse("https://h/a/b?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");

  // A bare "?" or "#" gives a part that is present and empty. Comparing an optional that holds
  // nothing with "" yields false, so the two checks below also require presence.
  auto empty = base::url_parse("https://h/?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");

  auto none = base::url_parse("https://h");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query.has_value());
  EXPECT_FALSE(none->fragment.has_value());

  // After "data:" there is no slash, so the path is plain text up to the first "?", with no
  // leading "/" and with the comma kept. Query and fragment are still split off.
  auto opaque = base::url_parse("data:text/plain,a?b#c");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->path, "text/plain,a");
  EXPECT_EQ(opaque->query, "b");
  EXPECT_EQ(opaque->fragment, "c");
}

// Only a scheme with a port of its own gives a value. The lookup is by exact lower-case name, so a
// caller holding raw text must lower it first; the scheme in a parsed URL's serialised form
// already is lower case.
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

// Hosts beyond ASCII are mapped first (letters lowered, full-width forms replaced by plain ones),
// and labels still not ASCII are then written as "xn--" punycode. The mapping precedes the other
// host checks: full-width 127 becomes digits and the host is read as IPv4, and a full-width
// solidus becomes "/", which no host may contain.
TEST(Url, ConvertsHostsToAscii) {
  struct IdnCase {
    const char* input;
    const char* host;  // nullptr: refused
  };
  // Literals are split after an escape such as "\xbc" because a hex escape takes in every hex
  // digit that follows, and the c of "cher" is one; the compiler joins the pieces again. The first
  // four rows reach one host from different spellings, so their hosts compare equal. A single bad
  // label refuses the whole host, even beside a good one such as bücher. The row with "a--b" and
  // "-x-" shows that odd hyphens are accepted and that the final dot is kept.
  constexpr IdnCase kIdnCases[] = {
      {.input = "https://b\xc3\xbc" "cher.example/", .host = "xn--bcher-kva.example"},
      {.input = "https://B\xc3\x9c" "CHER.Example:8443/", .host = "xn--bcher-kva.example"},
      {.input = "https://xn--bcher-kva.example/", .host = "xn--bcher-kva.example"},
      {.input = "https://XN--BCHER-KVA.example/", .host = "xn--bcher-kva.example"},
      {.input = "https://fa\xc3\x9f.de/", .host = "xn--fa-hia.de"},  // non-transitional: the sharp s stays
      {.input = "https://\xef\xbd\x85\xef\xbd\x98.com/", .host = "ex.com"},  // full-width letters
      // ideographic full stops
      {.input = "https://a\xe3\x80\x82" "b\xef\xbc\x8e" "c\xef\xbd\xa1" "d/", .host = "a.b.c.d"},
      {.input = "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", .host = "127.0.0.1"},  // then read as IPv4
      // ASCII labels as before
      {.input = "https://b\xc3\xbc" "cher.a--b.-x-.example./", .host = "xn--bcher-kva.a--b.-x-.example."},
      {.input = "https://xn--zz.example/", .host = nullptr},  // invalid punycode
      {.input = "https://xn--.example/", .host = nullptr},
      {.input = "https://b\xc3\xbc" "cher.xn--a.example/", .host = nullptr},
      {.input = "https://\xff.example/", .host = nullptr},  // not UTF-8
      {.input = "https://\xc3.example/", .host = nullptr},
      {.input = "https://b%C3%BC" "cher.example/", .host = nullptr},  // percent-encoded hosts stay refused
      {.input = "https://b\xc3\xbc" "cher\xef\xbc\x8f" "x.example/", .host = nullptr},  // a full-width solidus
  };
  // Only the host is compared in this loop, so the 8443 in the second row has no effect on the
  // outcome.
  for (const auto& c : kIdnCases) {
    SCOPED_TRACE(c.input);
    auto url = base::url_parse(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    // The host is optional even in a URL that parsed, so its presence is required before it is
    // dereferenced.
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(*url->host, c.host);
  }
  // The table looks at the host field alone. This checks that the origin and the serialised text
  // are built from the converted host too, so the Unicode spelling appears in neither.
  auto url = base::url_parse("https://b\xc3\xbc" "cher.example/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->origin(), "https://xn--bcher-kva.example");
  EXPECT_EQ(url->serialize(), "https://xn--bcher-kva.example/");
}

}  // namespace
