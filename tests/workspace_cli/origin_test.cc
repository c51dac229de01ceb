#include "workspace_cli/origin.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_webview.h"

namespace workspace_cli {
namespace {

constexpr char kHost[] = "morvane.example";

TEST(CheckCallerOrigin, AcceptsOnlyTheMainWindowOnABuiltinOrHostedPage) {
  struct Case {
    const char* name;
    const char* label;
    std::optional<std::string> url;
    bool accepted;
  };
  const Case cases[] = {
      {"built-in page", "main", "morvane://localhost/index.html", true},
      {"built-in page, query and fragment play no part", "main", "morvane://localhost/a/b?x=1#top", true},
      {"built-in page, upper-case scheme", "main", "MORVANE://localhost/index.html", true},
      {"built-in page with a port", "main", "morvane://localhost:8080/index.html", false},
      {"built-in scheme, other host", "main", "morvane://example/index.html", false},
      {"built-in scheme, host with localhost as prefix", "main", "morvane://localhost.evil.test/", false},
      {"built-in scheme, user name", "main", "morvane://user@localhost/index.html", false},
      {"hosted page", "main", "https://morvane.example/workspace", true},
      {"hosted page, explicit default port", "main", "https://morvane.example:443/workspace", true},
      {"hosted page, upper-case scheme and host", "main", "HTTPS://MORVANE.EXAMPLE/workspace", true},
      {"hosted host, other port", "main", "https://morvane.example:8443/workspace", false},
      {"hosted host, port 80", "main", "https://morvane.example:80/workspace", false},
      {"hosted host over http", "main", "http://morvane.example/workspace", false},
      {"hosted host over wss", "main", "wss://morvane.example/", false},
      {"subdomain of the hosted host", "main", "https://app.morvane.example/workspace", false},
      {"hosted host as a prefix", "main", "https://morvane.example.evil.test/", false},
      {"hosted host with a trailing dot", "main", "https://morvane.example./", false},
      {"hosted page with a user name", "main", "https://user@morvane.example/workspace", false},
      {"hosted page with a password", "main", "https://:secret@morvane.example/workspace", false},
      {"hosted page with both", "main", "https://user:secret@morvane.example/workspace", false},
      {"blob with an inner hosted origin", "main", "blob:https://morvane.example/5f0c-11aa", true},
      {"blob with an inner foreign origin", "main", "blob:https://evil.test/5f0c-11aa", false},
      {"blob with an inner built-in address", "main", "blob:morvane://localhost/5f0c", false},
      {"http localhost form of the built-in origin", "main", "http://morvane.localhost/index.html", false},
      {"https localhost form of the built-in origin", "main", "https://morvane.localhost/index.html", false},
      {"plain loopback server", "main", "http://localhost/index.html", false},
      {"data address", "main", "data:text/html,<p>hi</p>", false},
      {"about:blank", "main", "about:blank", false},
      {"file address", "main", "file:///usr/share/morvane/index.html", false},
      {"unreadable URL", "main", std::nullopt, false},
      {"URL that does not parse", "main", "not a url", false},
      {"empty URL", "main", "", false},
      {"other window on the built-in page", "settings", "morvane://localhost/index.html", false},
      {"other window on the hosted page", "settings", "https://morvane.example/workspace", false},
      {"label differing in case", "Main", "https://morvane.example/workspace", false},
      {"empty label", "", "morvane://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::FakeWebview window(c.label, c.url);
    const base::Result<void> r = check_caller_origin(window, kHost);
    EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.accepted ? "accepted" : "workspace_cli_origin_denied");
  }
}

TEST(CheckCallerOrigin, HostedOriginFollowsTheConfiguredHost) {
  const fakes::FakeWebview window("main", "https://app.test/workspace");
  EXPECT_TRUE(check_caller_origin(window, "app.test").ok());
  EXPECT_FALSE(check_caller_origin(window, "other.test").ok());
  EXPECT_FALSE(check_caller_origin(window, kHost).ok());
  const fakes::FakeWebview other_port("main", "https://app.test:8443/workspace");
  EXPECT_FALSE(check_caller_origin(other_port, "app.test").ok());
}

TEST(CheckCallerOrigin, ReadsTheAddressAfreshOnEveryCall) {
  fakes::FakeWebview window("main", "https://morvane.example/workspace");
  EXPECT_TRUE(check_caller_origin(window, kHost).ok());
  window.set_url("https://evil.test/");
  EXPECT_EQ(check_caller_origin(window, kHost).error(), "workspace_cli_origin_denied");
  window.set_url(std::nullopt);
  EXPECT_EQ(check_caller_origin(window, kHost).error(), "workspace_cli_origin_denied");
  window.set_url("morvane://localhost/index.html");
  EXPECT_TRUE(check_caller_origin(window, kHost).ok());
}

}  // namespace
}  // namespace workspace_cli
