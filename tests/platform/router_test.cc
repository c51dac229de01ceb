#include "platform/router.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bare_app.h"
#include "fakes/fake_webview.h"

namespace {

// A call's one road through the router: a refused call answers its refusal
// and its body is never read; a granted one has its body read once, before
// the command handler takes it, on either kind of body.
TEST(Router, ReadsABodyOnlyForAGrantedCallAndOnlyOnce) {
  const config::AccessTables tables;
  const std::vector<std::unique_ptr<platform::Plugin>> plugins;
  platform::StateRegistry state;
  fakes::BareApp app;
  const auto view = std::make_shared<fakes::FakeWebview>("main", "https://morvane.example/workspace");

  struct Case {
    const char* name;
    bool granted;
    platform::CallBody::Kind kind;
  };
  constexpr Case kCases[] = {
      {"refused, JSON", false, platform::CallBody::Kind::kJson},
      {"refused, bytes", false, platform::CallBody::Kind::kBytes},
      {"granted, JSON", true, platform::CallBody::Kind::kJson},
      {"granted, bytes", true, platform::CallBody::Kind::kBytes},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    std::optional<platform::InvokeRequest> taken;
    const platform::Router router(
        tables, plugins,
        [&](platform::InvokeRequest request) {
          taken = std::move(request);
          return true;
        },
        state);
    std::optional<platform::InvokeAnswer> answer;
    const base::Result<config::AccessGrant> checked =
        c.granted ? base::Result<config::AccessGrant>(config::AccessGrant(config::AccessGrant::Entries{}))
                  : base::Result<config::AccessGrant>(base::err("Command store_get not allowed by ACL"));
    // Text the JSON reader would refuse, so that a read that slipped past
    // the check would also show in the payload.
    platform::CallBody body{c.kind, [&reads] {
                              ++reads;
                              return std::string("{\"ns\":");
                            }};
    router.deliver(app, view, checked, "store_get", std::move(body), {},
                   [&answer](platform::InvokeAnswer a) { answer = std::move(a); });
    if (!c.granted) {
      EXPECT_EQ(reads, 0) << "a refused call's body was read";
      EXPECT_FALSE(taken.has_value());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->kind, platform::InvokeAnswer::Kind::kError);
      EXPECT_EQ(answer->json, "\"Command store_get not allowed by ACL\"");
      continue;
    }
    EXPECT_EQ(reads, 1);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->message.payload.is_bytes(), c.kind == platform::CallBody::Kind::kBytes);
    EXPECT_FALSE(answer.has_value()) << "the handler that took the call answers it";
  }
}

}  // namespace
