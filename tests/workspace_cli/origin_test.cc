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
      {.name = "built-in page", .label = "main", .url = "morvane://localhost/index.html", .accepted = true},
      {.name = "built-in page, query and fragment play no part", .label = "main",
       .url = "morvane://localhost/a/b?x=1#top", .accepted = true},
      {.name = "built-in page, upper-case scheme", .label = "main", .url = "MORVANE://localhost/index.html",
       .accepted = true},
      {.name = "built-in page with a port", .label = "main", .url = "morvane://localhost:8080/index.html",
       .accepted = false},
      {.name = "built-in scheme, other host", .label = "main", .url = "morvane://example/index.html",
       .accepted = false},
      {.name = "built-in scheme, host with localhost as prefix", .label = "main",
       .url = "morvane://localhost.evil.test/", .accepted = false},
      {.name = "built-in scheme, user name", .label = "main", .url = "morvane://user@localhost/index.html",
       .accepted = false},
      {.name = "hosted page", .label = "main", .url = "https://morvane.example/workspace", .accepted = true},
      {.name = "hosted page, explicit default port", .label = "main", .url = "https://morvane.example:443/workspace",
       .accepted = true},
      {.name = "hosted page, upper-case scheme and host", .label = "main", .url = "HTTPS://MORVANE.EXAMPLE/workspace",
       .accepted = true},
      {.name = "hosted host, other port", .label = "main", .url = "https://morvane.example:8443/workspace",
       .accepted = false},
      {.name = "hosted host, port 80", .label = "main", .url = "https://morvane.example:80/workspace",
       .accepted = false},
      {.name = "hosted host over http", .label = "main", .url = "http://morvane.example/workspace", .accepted = false},
      {.name = "hosted host over wss", .label = "main", .url = "wss://morvane.example/", .accepted = false},
      {.name = "subdomain of the hosted host", .label = "main", .url = "https://app.morvane.example/workspace",
       .accepted = false},
      {.name = "hosted host as a prefix", .label = "main", .url = "https://morvane.example.evil.test/",
       .accepted = false},
      {.name = "hosted host with a trailing dot", .label = "main", .url = "https://morvane.example./",
       .accepted = false},
      {.name = "hosted page with a user name", .label = "main", .url = "https://user@morvane.example/workspace",
       .accepted = false},
      {.name = "hosted page with a password", .label = "main", .url = "https://:secret@morvane.example/workspace",
       .accepted = false},
      {.name = "hosted page with both", .label = "main", .url = "https://user:secret@morvane.example/workspace",
       .accepted = false},
      {.name = "blob with an inner hosted origin", .label = "main", .url = "blob:https://morvane.example/5f0c-11aa",
       .accepted = true},
      {.name = "blob with an inner foreign origin", .label = "main", .url = "blob:https://evil.test/5f0c-11aa",
       .accepted = false},
      {.name = "blob with an inner built-in address", .label = "main", .url = "blob:morvane://localhost/5f0c",
       .accepted = false},
      {.name = "http localhost form of the built-in origin", .label = "main",
       .url = "http://morvane.localhost/index.html", .accepted = false},
      {.name = "https localhost form of the built-in origin", .label = "main",
       .url = "https://morvane.localhost/index.html", .accepted = false},
      {.name = "plain loopback server", .label = "main", .url = "http://localhost/index.html", .accepted = false},
      {.name = "data address", .label = "main", .url = "data:text/html,<p>hi</p>", .accepted = false},
      {.name = "about:blank", .label = "main", .url = "about:blank", .accepted = false},
      {.name = "file address", .label = "main", .url = "file:///usr/share/morvane/index.html", .accepted = false},
      {.name = "unreadable URL", .label = "main", .url = std::nullopt, .accepted = false},
      {.name = "URL that does not parse", .label = "main", .url = "not a url", .accepted = false},
      {.name = "empty URL", .label = "main", .url = "", .accepted = false},
      {.name = "other window on the built-in page", .label = "settings", .url = "morvane://localhost/index.html",
       .accepted = false},
      {.name = "other window on the hosted page", .label = "settings", .url = "https://morvane.example/workspace",
       .accepted = false},
      {.name = "label differing in case", .label = "Main", .url = "https://morvane.example/workspace",
       .accepted = false},
      {.name = "empty label", .label = "", .url = "morvane://localhost/index.html", .accepted = false},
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
