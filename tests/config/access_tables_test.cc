#include "config/access_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_table.h"

namespace {

using config::AccessTables;
using config::CommandAccessEntry;

constexpr std::string_view kHost = "morvane.example";
constexpr const char* kBuiltin = "morvane://localhost/index.html";
constexpr const char* kHosted = "https://morvane.example/workspace";

const AccessTables& tables() {
  static const AccessTables kTables = config::build_access_tables(kHost, app::command_names());
  return kTables;
}

// "L" per local entry and "R" per remote entry; "" when nothing matches.
std::string shape(const std::optional<std::vector<CommandAccessEntry>>& entries) {
  if (!entries) return "";
  std::string out;
  for (const auto& e : *entries) out += e.context.is_local() ? "L" : "R";
  return out;
}

std::string access(const AccessTables& t, std::string_view key, std::string_view window, std::string_view url,
                   std::string_view webview = "main") {
  return shape(config::find_command_access(t, key, window, webview, config::classify_caller(url)));
}

TEST(AccessTables, FindCommandAccess) {
  struct Case {
    const char* name;
    const char* key;
    const char* window;
    const char* webview;
    const char* url;
    const char* want;
  };
  constexpr Case kCases[] = {
      // Callers and entry counts.
      {"store_get local", "store_get", "main", "main", kBuiltin, "LL"},
      {"store_get remote", "store_get", "main", "main", kHosted, "R"},
      {"status local", "workspace_cli_status", "main", "main", kBuiltin, "L"},
      {"status remote", "workspace_cli_status", "main", "main", kHosted, "R"},
      {"plug-in local", "plugin:app|version", "main", "main", kBuiltin, "LL"},
      {"plug-in remote", "plugin:updater|download_and_install", "main", "main", kHosted, "R"},
      {"built-in without path", "store_set", "main", "main", "morvane://localhost", "LL"},
      {"built-in upper-case scheme", "store_set", "main", "main", "MORVANE://localhost/", "LL"},
      // Window and web-view labels.
      {"window Main", "store_get", "Main", "main", kBuiltin, ""},
      {"window MAIN remote", "store_get", "MAIN", "main", kHosted, ""},
      {"window other", "store_get", "other", "main", kBuiltin, ""},
      {"window main2", "local_sandbox_turn", "main2", "main", kHosted, ""},
      {"empty window", "store_get", "", "main", kBuiltin, ""},
      {"any web view in main", "store_get", "main", "other", kBuiltin, "LL"},
      {"empty web view in main", "store_get", "main", "", kHosted, "R"},
      // Built-in origin: only morvane://localhost without a port is local.
      {"built-in with port", "store_get", "main", "main", "morvane://localhost:8080/", ""},
      {"built-in other host", "store_get", "main", "main", "morvane://other/", ""},
      {"built-in host case", "store_get", "main", "main", "morvane://LOCALHOST/", ""},
      {"http localhost form", "store_get", "main", "main", "http://morvane.localhost/", ""},
      {"https localhost form", "store_get", "main", "main", "https://morvane.localhost/", ""},
      {"dev server", "store_get", "main", "main", "http://localhost:1420/", ""},
      // Remote origin: https, exactly the host, default port.
      {"http", "workspace_cli_status", "main", "main", "http://morvane.example/", ""},
      {"wss", "store_get", "main", "main", "wss://morvane.example/", ""},
      {"host prefix", "store_get", "main", "main", "https://morvane.example.evil.test/", ""},
      {"host suffix", "store_get", "main", "main", "https://evilmorvane.example/", ""},
      {"subdomain", "store_get", "main", "main", "https://app.morvane.example/", ""},
      {"trailing dot", "store_get", "main", "main", "https://morvane.example./", ""},
      {"port 443", "store_get", "main", "main", "https://morvane.example:443/", "R"},
      {"port 8443", "store_get", "main", "main", "https://morvane.example:8443/", ""},
      {"upper-case host", "store_get", "main", "main", "HTTPS://MORVANE.EXAMPLE/Workspace", "R"},
      {"user info", "store_get", "main", "main", "https://user:pw@morvane.example/", "R"},
      {"host as user name", "store_get", "main", "main", "https://morvane.example@evil.test/", ""},
      {"path query fragment", "store_get", "main", "main", "https://morvane.example/a/b/../c?x=1&y#frag", "R"},
      {"no path", "store_get", "main", "main", "https://morvane.example", "R"},
      {"host in query", "store_get", "main", "main", "https://evil.test/?u=https://morvane.example/", ""},
      {"blob of hosted", "store_get", "main", "main", "blob:https://morvane.example/1234", ""},
      {"blob of built-in", "store_get", "main", "main", "blob:morvane://localhost/1234", ""},
      {"data", "store_get", "main", "main", "data:text/html,<p>x</p>", ""},
      {"about", "store_get", "main", "main", "about:blank", ""},
      {"file", "store_get", "main", "main", "file:///index.html", ""},
      {"empty URL", "store_get", "main", "main", "", ""},
      {"not a URL", "store_get", "main", "main", "morvane.example/workspace", ""},
      // Keys outside the table.
      {"unknown local", "no_such_command", "main", "main", kBuiltin, ""},
      {"process exit", "plugin:process|exit", "main", "main", kBuiltin, ""},
      {"dialog open", "plugin:dialog|open", "main", "main", kHosted, ""},
      {"dialog message", "plugin:dialog|message", "main", "main", kBuiltin, ""},
      {"dashed key", "plugin:updater|download-and-install", "main", "main", kBuiltin, ""},
      {"bare plug-in command", "version", "main", "main", kBuiltin, ""},
      {"key case", "Store_get", "main", "main", kBuiltin, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access(tables(), c.key, c.window, c.url, c.webview), c.want);
  }
}

TEST(AccessTables, GrantsEveryKeyToMainFromBothOrigins) {
  ASSERT_EQ(tables().allowed_commands.size(), 28u);
  size_t entries = 0;
  for (const auto& [key, list] : tables().allowed_commands) {
    SCOPED_TRACE(key);
    entries += list.size();
    const bool twice = key.starts_with("store_") || key.starts_with("plugin:");
    EXPECT_EQ(access(tables(), key, "main", kBuiltin), twice ? "LL" : "L");
    EXPECT_EQ(access(tables(), key, "main", "https://morvane.example/any/path?q#f"), "R");
    EXPECT_EQ(access(tables(), key, "other", kBuiltin), "");
    EXPECT_EQ(access(tables(), key, "main", "https://other.example/"), "");
  }
  EXPECT_EQ(entries, 66u);
}

TEST(AccessTables, HoldsTheGrantTableInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : tables().allowed_commands) keys.push_back(key);
  const std::vector<std::string> kWant = {
      "local_sandbox_prepare", "local_sandbox_start", "local_sandbox_status", "local_sandbox_stop",
      "local_sandbox_turn", "plugin:app|version", "plugin:process|restart", "plugin:updater|check",
      "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
      "store_delete", "store_get", "store_list", "store_set", "workspace_cli_allow", "workspace_cli_approvals",
      "workspace_cli_availability", "workspace_cli_configure", "workspace_cli_connector_start",
      "workspace_cli_connector_status", "workspace_cli_connector_stop", "workspace_cli_import",
      "workspace_cli_init", "workspace_cli_link", "workspace_cli_review_approval", "workspace_cli_status",
      "workspace_cli_unlink"};
  EXPECT_EQ(keys, kWant);

  std::vector<const config::UrlPattern*> patterns;
  for (const auto& [key, list] : tables().allowed_commands) {
    SCOPED_TRACE(key);
    // Local entries first, the remote entry last.
    EXPECT_FALSE(list.back().context.is_local());
    for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_TRUE(list[i].context.is_local());
    for (const auto& entry : list) {
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text(), "main");
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope_id.has_value());
      if (!entry.context.is_local()) {
        ASSERT_NE(entry.context.pattern, nullptr);
        EXPECT_EQ(entry.context.url, "https://morvane.example/*");
        EXPECT_EQ(entry.context.pattern->source(), "https://morvane.example/*");
        patterns.push_back(entry.context.pattern.get());
      }
    }
  }
  // Each remote entry has its own compiled pattern.
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(std::unique(patterns.begin(), patterns.end()), patterns.end());

  EXPECT_TRUE(tables().denied_commands.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_TRUE(tables().global_scopes.empty());
  EXPECT_TRUE(tables().has_app_manifest);
}

TEST(AccessTables, MatchedCopiesShareTheCompiledPattern) {
  auto entries = config::find_command_access(tables(), "store_get", "main", "main",
                                             config::classify_caller(kHosted));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  const auto& in_table = tables().allowed_commands.find("store_get")->second.back();
  EXPECT_EQ(entries->front().context.pattern.get(), in_table.context.pattern.get());
}

TEST(AccessTables, DeniedRemoteEntryRefusesRemoteCallersOnly) {
  AccessTables t = config::build_access_tables(kHost, app::command_names());
  CommandAccessEntry denied;
  denied.context = config::CallerContext::remote_entry(config::UrlPattern::compile("https://morvane.example/*").value());
  // Denied entries refuse by context alone, whatever their labels say.
  denied.windows.push_back(config::GlobPattern::compile("nobody").value());
  t.denied_commands["store_get"].push_back(std::move(denied));

  EXPECT_EQ(access(t, "store_get", "main", kHosted), "");
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin), "LL");
  EXPECT_EQ(access(t, "store_set", "main", kHosted), "R");
  auto refused = config::check_call(t, "store_get", "main", "main", std::string_view(kHosted));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command store_get not allowed by ACL");
}

TEST(AccessTables, EntryWithoutPatternsMatchesNoCall) {
  AccessTables t;
  t.allowed_commands["store_get"].push_back(CommandAccessEntry{config::CallerContext::local(), {}, {}, {}});
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin), "");
}

TEST(AccessTables, WebviewPatternsGrantWithoutTheWindowPattern) {
  AccessTables t;
  CommandAccessEntry entry;
  entry.context = config::CallerContext::local();
  entry.webviews.push_back(config::GlobPattern::compile("panel").value());
  entry.windows.push_back(config::GlobPattern::compile("main").value());
  t.allowed_commands["store_get"].push_back(std::move(entry));
  EXPECT_EQ(access(t, "store_get", "other", kBuiltin, "panel"), "L");
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin, "x"), "L");
  EXPECT_EQ(access(t, "store_get", "other", kBuiltin, "x"), "");
}

TEST(CallCheck, RefusesWithTheNameAsSent) {
  struct Case {
    const char* command;
    const char* window;
    const char* url;
  };
  constexpr Case kCases[] = {
      {"plugin:dialog|open", "main", kBuiltin},
      {"plugin:process|exit", "main", kHosted},
      {"plugin:nothing", "main", kBuiltin},
      {"no_such_command", "main", kBuiltin},
      {"workspace_cli_status", "main", "http://morvane.example/"},
      {"store_get", "Main", kBuiltin},
      {"store get\"\\", "main", kBuiltin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto result = config::check_call(tables(), c.command, c.window, "main", std::string_view(c.url));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

TEST(CallCheck, PassesWithTheMatchedEntries) {
  auto local = config::check_call(tables(), "store_get", "main", "main", std::string_view(kBuiltin));
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local->size(), 2u);
  auto remote = config::check_call(tables(), "plugin:updater|check", "main", "main", std::string_view(kHosted));
  ASSERT_TRUE(remote.ok()) << remote.error();
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_FALSE(remote->front().context.is_local());
}

// Without the application's own manifest, a local call of an own command is
// not looked up; plug-in keys and remote callers are still checked.
TEST(CallCheck, OwnManifestFlagClearSkipsLocalOwnCommands) {
  AccessTables t = config::build_access_tables(kHost, app::command_names());
  t.has_app_manifest = false;
  struct Case {
    const char* name;
    const char* command;
    const char* window;
    const char* url;
    int want;  // -1: refused; otherwise the number of entries handed on
  };
  constexpr Case kCases[] = {
      {"own local", "store_get", "main", kBuiltin, 0},
      {"own local other window", "store_get", "other", kBuiltin, 0},
      {"unknown local", "no_such_command", "main", kBuiltin, 0},
      {"plug-in local", "plugin:app|version", "main", kBuiltin, 2},
      {"plug-in local refused", "plugin:process|exit", "main", kBuiltin, -1},
      {"own remote hosted", "store_get", "main", kHosted, 1},
      {"own remote other host", "store_get", "main", "https://other.example/", -1},
      {"own remote other window", "store_get", "other", kHosted, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = config::check_call(t, c.command, c.window, "main", std::string_view(c.url));
    if (c.want < 0) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->size(), static_cast<size_t>(c.want));
    }
  }
}

TEST(CallCheck, ClassifiesOnlyTheBuiltInOriginAsLocal) {
  EXPECT_TRUE(config::classify_caller("morvane://localhost/index.html").is_local());
  EXPECT_TRUE(config::classify_caller("morvane://localhost/a?b#c").is_local());
  const char* kRemote[] = {"morvane://localhost:1/", "morvane://localhost.evil/", "morvane:localhost",
                           "morvane:///localhost", "http://morvane.localhost/", "https://localhost/",
                           "", "garbage"};
  for (const char* url : kRemote) {
    SCOPED_TRACE(url);
    auto caller = config::classify_caller(url);
    EXPECT_FALSE(caller.is_local());
    EXPECT_EQ(caller.url, url);
  }
  EXPECT_FALSE(config::CallerContext{}.is_local());
}

TEST(CallCheck, SplitsPluginKeys) {
  struct Case {
    const char* key;
    const char* plugin;
    const char* command;
  };
  constexpr Case kCases[] = {
      {"plugin:app|version", "app", "version"},
      {"plugin:updater|download_and_install", "updater", "download_and_install"},
      {"plugin:a|b|c", "a", "b|c"},
      {"plugin:|x", "", "x"},
      {"plugin:app|", "app", ""},
      {"plugin:app", "", ""},
      {"Plugin:app|version", "", ""},
      {"store_get", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::plugin_name_of(c.key), c.plugin);
    EXPECT_EQ(config::plugin_command_of(c.key), c.command);
  }
}

TEST(AccessTables, BuildThrowsWhenTheRemotePatternDoesNotCompile) {
  for (const char* host : {"", "bad host", "*.morvane.example", "morvane.example/path", "h:99999"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(config::build_access_tables(host, app::command_names()), std::runtime_error);
  }
}

TEST(AccessTables, LoopbackHostWithPortForTestBuilds) {
  AccessTables t = config::build_access_tables("127.0.0.1:8443", app::command_names());
  EXPECT_EQ(access(t, "store_get", "main", "https://127.0.0.1:8443/workspace"), "R");
  EXPECT_EQ(access(t, "store_get", "main", "https://127.0.0.1/workspace"), "");
  EXPECT_EQ(access(t, "store_get", "main", "http://127.0.0.1:8443/workspace"), "");
}

}  // namespace
