/*
 * Checks the command access tables and the lookups made against them. Most tests build a table for
 * one hosted origin, turn a caller URL into a context with classify_caller, and look a key up by
 * window and web-view label, reducing the result to a short string with one letter per matched
 * entry. The read-only tests share one lazily built table, while those that alter a table or need
 * other contents build their own. The CallCheck tests go through check_call instead, which yields
 * either the matched entries or a refusal text. The key list, key count and entry total are fixed
 * numbers here, so a change to the grant table has to be mirrored in them.
 */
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
// These two URLs are const char* rather than string_view because the constexpr case tables store
// const char* fields, and a string_view does not convert to one.
constexpr const char* kBuiltin = "morvane://localhost/index.html";
constexpr const char* kHosted = "https://morvane.example/workspace";

// Shared by the read-only tests. It is handed out as const, so a test that needs a denied entry or
// another flag must build its own table, and no test can disturb another whatever order they run
// in.
const AccessTables& tables() {
  // Built on first use, not at program start, so an exception from the build surfaces inside the
  // test that asked for the table. Later calls reuse the same object, which keeps references and
  // pointers into it valid for the whole run.
  static const AccessTables kTables = config::build_access_tables(kHost, app::command_names());
  return kTables;
}

// "L" per local entry and "R" per remote entry; "" when nothing matches.
std::string shape(const std::optional<std::vector<CommandAccessEntry>>& entries) {
  // No result and an empty list both come out as "", so this helper cannot tell them apart. Tests
  // that care about the difference, such as a call passed on with zero entries, use check_call and
  // compare sizes.
  if (!entries) return "";
  std::string out;
  for (const auto& e : *entries) out += e.context.is_local() ? "L" : "R";
  return out;
}

// The URL comes before the web view here, the reverse of find_command_access, so that the web view
// can default to "main". All four are text, so swapped arguments would still compile.
std::string access(const AccessTables& t, std::string_view key, std::string_view window, std::string_view url,
                   std::string_view webview = "main") {
  return shape(config::find_command_access(t, key, window, webview, config::classify_caller(url)));
}

// Each row is one lookup against the shared table. Rows that expect "" mostly differ from a
// granted call in a single respect, such as label case, port, scheme or host, so a failure points
// at the rule that changed.
TEST(AccessTables, FindCommandAccess) {
  // Rows use designated initializers, which C++ requires in declaration order; reordering these
  // fields breaks the rows.
  struct Case {
    const char* name;
    const char* key;
    const char* window;
    const char* webview;
    const char* url;
    // Expected letters in table order: "LL" is two local entries, "R" one remote entry, "" no
    // grant.
    const char* want;
  };
  constexpr Case kCases[] = {
      // Callers and entry counts.
      {.name = "store_get local", .key = "store_get", .window = "main", .webview = "main", .url = kBuiltin,
       .want = "LL"},
      {.name = "store_get remote", .key = "store_get", .window = "main", .webview = "main", .url = kHosted,
       .want = "R"},
      {.name = "status local", .key = "workspace_cli_status", .window = "main", .webview = "main", .url = kBuiltin,
       .want = "L"},
      {.name = "status remote", .key = "workspace_cli_status", .window = "main", .webview = "main", .url = kHosted,
       .want = "R"},
      {.name = "plug-in local", .key = "plugin:app|version", .window = "main", .webview = "main", .url = kBuiltin,
       .want = "LL"},
      {.name = "plug-in remote", .key = "plugin:updater|download_and_install", .window = "main", .webview = "main",
       .url = kHosted, .want = "R"},
      {.name = "built-in without path", .key = "store_set", .window = "main", .webview = "main",
       .url = "morvane://localhost", .want = "LL"},
      {.name = "built-in upper-case scheme", .key = "store_set", .window = "main", .webview = "main",
       .url = "MORVANE://localhost/", .want = "LL"},
      // Window and web-view labels.
      {.name = "window Main", .key = "store_get", .window = "Main", .webview = "main", .url = kBuiltin, .want = ""},
      {.name = "window MAIN remote", .key = "store_get", .window = "MAIN", .webview = "main", .url = kHosted,
       .want = ""},
      {.name = "window other", .key = "store_get", .window = "other", .webview = "main", .url = kBuiltin, .want = ""},
      {.name = "window main2", .key = "local_sandbox_turn", .window = "main2", .webview = "main", .url = kHosted,
       .want = ""},
      {.name = "empty window", .key = "store_get", .window = "", .webview = "main", .url = kBuiltin, .want = ""},
      {.name = "any web view in main", .key = "store_get", .window = "main", .webview = "other", .url = kBuiltin,
       .want = "LL"},
      {.name = "empty web view in main", .key = "store_get", .window = "main", .webview = "", .url = kHosted,
       .want = "R"},
      // Built-in origin: only morvane://localhost without a port is local.
      {.name = "built-in with port", .key = "store_get", .window = "main", .webview = "main",
       .url = "morvane://localhost:8080/", .want = ""},
      {.name = "built-in other host", .key = "store_get", .window = "main", .webview = "main",
       .url = "morvane://other/", .want = ""},
      {.name = "built-in host case", .key = "store_get", .window = "main", .webview = "main",
       .url = "morvane://LOCALHOST/", .want = ""},
      {.name = "http localhost form", .key = "store_get", .window = "main", .webview = "main",
       .url = "http://morvane.localhost/", .want = ""},
      {.name = "https localhost form", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.localhost/", .want = ""},
      {.name = "dev server", .key = "store_get", .window = "main", .webview = "main", .url = "http://localhost:1420/",
       .want = ""},
      // Remote origin: https, exactly the host, default port.
      {.name = "http", .key = "workspace_cli_status", .window = "main", .webview = "main",
       .url = "http://morvane.example/", .want = ""},
      {.name = "wss", .key = "store_get", .window = "main", .webview = "main", .url = "wss://morvane.example/",
       .want = ""},
      {.name = "host prefix", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example.evil.test/", .want = ""},
      {.name = "host suffix", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://evilmorvane.example/", .want = ""},
      {.name = "subdomain", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://app.morvane.example/", .want = ""},
      {.name = "trailing dot", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example./", .want = ""},
      {.name = "port 443", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example:443/", .want = "R"},
      {.name = "port 8443", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example:8443/", .want = ""},
      {.name = "upper-case host", .key = "store_get", .window = "main", .webview = "main",
       .url = "HTTPS://MORVANE.EXAMPLE/Workspace", .want = "R"},
      {.name = "user info", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://user:pw@morvane.example/", .want = "R"},
      {.name = "host as user name", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example@evil.test/", .want = ""},
      {.name = "path query fragment", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://morvane.example/a/b/../c?x=1&y#frag", .want = "R"},
      {.name = "no path", .key = "store_get", .window = "main", .webview = "main", .url = "https://morvane.example",
       .want = "R"},
      {.name = "host in query", .key = "store_get", .window = "main", .webview = "main",
       .url = "https://evil.test/?u=https://morvane.example/", .want = ""},
      {.name = "blob of hosted", .key = "store_get", .window = "main", .webview = "main",
       .url = "blob:https://morvane.example/1234", .want = ""},
      {.name = "blob of built-in", .key = "store_get", .window = "main", .webview = "main",
       .url = "blob:morvane://localhost/1234", .want = ""},
      {.name = "data", .key = "store_get", .window = "main", .webview = "main", .url = "data:text/html,<p>x</p>",
       .want = ""},
      {.name = "about", .key = "store_get", .window = "main", .webview = "main", .url = "about:blank", .want = ""},
      {.name = "file", .key = "store_get", .window = "main", .webview = "main", .url = "file:///index.html",
       .want = ""},
      {.name = "empty URL", .key = "store_get", .window = "main", .webview = "main", .url = "", .want = ""},
      {.name = "not a URL", .key = "store_get", .window = "main", .webview = "main", .url = "morvane.example/workspace",
       .want = ""},
      // Keys outside the table.
      {.name = "unknown local", .key = "no_such_command", .window = "main", .webview = "main", .url = kBuiltin,
       .want = ""},
      {.name = "process exit", .key = "plugin:process|exit", .window = "main", .webview = "main", .url = kBuiltin,
       .want = ""},
      {.name = "dialog open", .key = "plugin:dialog|open", .window = "main", .webview = "main", .url = kHosted,
       .want = ""},
      {.name = "dialog message", .key = "plugin:dialog|message", .window = "main", .webview = "main", .url = kBuiltin,
       .want = ""},
      {.name = "dashed key", .key = "plugin:updater|download-and-install", .window = "main", .webview = "main",
       .url = kBuiltin, .want = ""},
      {.name = "bare plug-in command", .key = "version", .window = "main", .webview = "main", .url = kBuiltin,
       .want = ""},
      {.name = "key case", .key = "Store_get", .window = "main", .webview = "main", .url = kBuiltin, .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace above
    // names the row.
    EXPECT_EQ(access(tables(), c.key, c.window, c.url, c.webview), c.want);
  }
}

// Walks the real table instead of a list of names, so a newly added key is checked here without a
// new row; only the two totals need changing.
TEST(AccessTables, GrantsEveryKeyToMainFromBothOrigins) {
  ASSERT_EQ(tables().allowed_commands.size(), 28u);
  size_t entries = 0;
  for (const auto& [key, list] : tables().allowed_commands) {
    SCOPED_TRACE(key);
    entries += list.size();
    // Store and plug-in keys carry two local entries, the application's other commands one. A key
    // outside both prefixes that gains a second local entry fails the next check.
    const bool twice = key.starts_with("store_") || key.starts_with("plugin:");
    EXPECT_EQ(access(tables(), key, "main", kBuiltin), twice ? "LL" : "L");
    // Path, query and fragment differ from the usual hosted URL to show that the grant covers the
    // whole origin. The remote answer is a single "R" for both kinds of key.
    EXPECT_EQ(access(tables(), key, "main", "https://morvane.example/any/path?q#f"), "R");
    EXPECT_EQ(access(tables(), key, "other", kBuiltin), "");
    EXPECT_EQ(access(tables(), key, "main", "https://other.example/"), "");
  }
  // Follows from the rule above: 4 store keys and 6 plug-in keys have 2 local entries plus 1
  // remote, 10 x 3 = 30; the other 18 keys have 1 plus 1, 18 x 2 = 36; together 66.
  EXPECT_EQ(entries, 66u);
}

// Where the previous test looks entries up, this one reads the stored fields directly, so it also
// catches a wrong label, scope or pattern that a lookup would hide.
TEST(AccessTables, HoldsTheGrantTableInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : tables().allowed_commands) keys.push_back(key);
  // Compared element by element, so a new command must go in at its sorted place. Order is by
  // character: "plugin:updater|download" precedes "plugin:updater|download_and_install" because a
  // prefix sorts before the longer key.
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

  // Raw pointers are enough, since the shared table owns the patterns and outlives this test.
  std::vector<const config::UrlPattern*> patterns;
  for (const auto& [key, list] : tables().allowed_commands) {
    SCOPED_TRACE(key);
    // Local entries first, the remote entry last.
    EXPECT_FALSE(list.back().context.is_local());
    // Written as i + 1 < size because size() - 1 would wrap to a huge number for an empty list.
    // With three entries it checks indexes 0 and 1 and leaves the last to the check above.
    for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_TRUE(list[i].context.is_local());
    for (const auto& entry : list) {
      // ASSERT stops the test before windows[0] is read from an empty list.
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text(), "main");
      // With no web-view pattern the window label alone decides, which is why the lookup cases
      // grant any web view, even an unnamed one, inside the main window.
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope_id.has_value());
      if (!entry.context.is_local()) {
        // The pattern is dereferenced two lines below, so a null one has to end the test here.
        ASSERT_NE(entry.context.pattern, nullptr);
        EXPECT_EQ(entry.context.url, "https://morvane.example/*");
        // The entry holds the pattern both as text and in compiled form; checking both keeps them
        // from drifting apart.
        EXPECT_EQ(entry.context.pattern->source(), "https://morvane.example/*");
        patterns.push_back(entry.context.pattern.get());
      }
    }
  }
  // Each remote entry has its own compiled pattern.
  std::sort(patterns.begin(), patterns.end());
  // Sorting puts equal pointers side by side, and std::unique returns the end only if it found no
  // such neighbours. Two entries sharing one pattern object would make it return an earlier
  // position.
  EXPECT_EQ(std::unique(patterns.begin(), patterns.end()), patterns.end());

  EXPECT_TRUE(tables().denied_commands.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_TRUE(tables().global_scopes.empty());
  // This flag makes local calls of the application's own commands go through the table; the test
  // that clears it below shows them passing without a lookup.
  EXPECT_TRUE(tables().has_app_manifest);
}

// Compares addresses, not text: a pattern compiled again during lookup would have the same source
// but another address, and would fail here.
TEST(AccessTables, MatchedCopiesShareTheCompiledPattern) {
  auto entries = config::find_command_access(tables(), "store_get", "main", "main",
                                             config::classify_caller(kHosted));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // back() is the remote entry because the table keeps it last in each list, as the order test
  // checks.
  const auto& in_table = tables().allowed_commands.find("store_get")->second.back();
  EXPECT_EQ(entries->front().context.pattern.get(), in_table.context.pattern.get());
}

TEST(AccessTables, DeniedRemoteEntryRefusesRemoteCallersOnly) {
  // A private copy of the full table, so the allow entries for store_get stay in place and the
  // refusal below can only come from the denied entry.
  AccessTables t = config::build_access_tables(kHost, app::command_names());
  CommandAccessEntry denied;
  denied.context = config::CallerContext::remote_entry(config::UrlPattern::compile("https://morvane.example/*").value());
  // Denied entries refuse by context alone, whatever their labels say.
  denied.windows.push_back(config::GlobPattern::compile("nobody").value());
  // operator[] creates the denied list for this key on first use. The denial is stored under one
  // exact key, so store_set keeps its remote grant.
  t.denied_commands["store_get"].push_back(std::move(denied));

  EXPECT_EQ(access(t, "store_get", "main", kHosted), "");
  // The denied entry has a remote context, so it does not apply to a local caller, who still gets
  // both local entries.
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin), "LL");
  EXPECT_EQ(access(t, "store_set", "main", kHosted), "R");
  auto refused = config::check_call(t, "store_get", "main", "main", std::string_view(kHosted));
  ASSERT_FALSE(refused.ok());
  // A denied command gives the same text as an unknown one, so the caller cannot learn from it
  // which rule refused the call.
  EXPECT_EQ(refused.error(), "Command store_get not allowed by ACL");
}

// An entry with neither window nor web-view patterns matches nothing; empty lists do not mean "any
// label". The context here is local and fits the caller, so the missing patterns alone cause the
// refusal.
TEST(AccessTables, EntryWithoutPatternsMatchesNoCall) {
  AccessTables t;
  t.allowed_commands["store_get"].push_back(CommandAccessEntry{config::CallerContext::local(), {}, {}, {}});
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin), "");
}

// The two pattern lists are alternatives: a match in either one is enough. The three checks cover
// web view only, window only, and neither.
TEST(AccessTables, WebviewPatternsGrantWithoutTheWindowPattern) {
  AccessTables t;
  CommandAccessEntry entry;
  entry.context = config::CallerContext::local();
  entry.webviews.push_back(config::GlobPattern::compile("panel").value());
  entry.windows.push_back(config::GlobPattern::compile("main").value());
  t.allowed_commands["store_get"].push_back(std::move(entry));
  // The window "other" fails the "main" pattern, but the web view "panel" matches, so the entry is
  // granted.
  EXPECT_EQ(access(t, "store_get", "other", kBuiltin, "panel"), "L");
  EXPECT_EQ(access(t, "store_get", "main", kBuiltin, "x"), "L");
  EXPECT_EQ(access(t, "store_get", "other", kBuiltin, "x"), "");
}

// The refusal quotes the command exactly as the caller sent it. The last row holds a space, a
// quote and a backslash, which must come through without escaping or trimming.
TEST(CallCheck, RefusesWithTheNameAsSent) {
  struct Case {
    const char* command;
    const char* window;
    const char* url;
  };
  constexpr Case kCases[] = {
      {.command = "plugin:dialog|open", .window = "main", .url = kBuiltin},
      {.command = "plugin:process|exit", .window = "main", .url = kHosted},
      {.command = "plugin:nothing", .window = "main", .url = kBuiltin},
      {.command = "no_such_command", .window = "main", .url = kBuiltin},
      {.command = "workspace_cli_status", .window = "main", .url = "http://morvane.example/"},
      {.command = "store_get", .window = "Main", .url = kBuiltin},
      {.command = "store get\"\\", .window = "main", .url = kBuiltin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto result = config::check_call(tables(), c.command, c.window, "main", std::string_view(c.url));
    // error() is only meaningful on a failed result, so a call that passes ends the test here,
    // skipping the remaining rows.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

// A passing call hands on the entries that matched, not just a yes: two for a local store_get, one
// remote entry for a hosted plug-in call.
TEST(CallCheck, PassesWithTheMatchedEntries) {
  auto local = config::check_call(tables(), "store_get", "main", "main", std::string_view(kBuiltin));
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a successful result.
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
  // Only this flag differs from the normal table; the grants are still there, so a count of 0
  // below shows that the lookup was skipped, not that it found nothing to match.
  t.has_app_manifest = false;
  struct Case {
    const char* name;
    const char* command;
    const char* window;
    const char* url;
    // Zero and -1 are different outcomes: 0 is a call that passes with an empty list, -1 one that
    // is refused.
    int want;  // -1: refused; otherwise the number of entries handed on
  };
  // With the lookup skipped, neither the window label nor the existence of the command matters for
  // a local call, so "other" and no_such_command pass with 0. The same window with a hosted URL is
  // still refused, and a local plug-in key still returns its 2 entries.
  constexpr Case kCases[] = {
      {.name = "own local", .command = "store_get", .window = "main", .url = kBuiltin, .want = 0},
      {.name = "own local other window", .command = "store_get", .window = "other", .url = kBuiltin, .want = 0},
      {.name = "unknown local", .command = "no_such_command", .window = "main", .url = kBuiltin, .want = 0},
      {.name = "plug-in local", .command = "plugin:app|version", .window = "main", .url = kBuiltin, .want = 2},
      {.name = "plug-in local refused", .command = "plugin:process|exit", .window = "main", .url = kBuiltin,
       .want = -1},
      {.name = "own remote hosted", .command = "store_get", .window = "main", .url = kHosted, .want = 1},
      {.name = "own remote other host", .command = "store_get", .window = "main", .url = "https://other.example/",
       .want = -1},
      {.name = "own remote other window", .command = "store_get", .window = "other", .url = kHosted, .want = -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = config::check_call(t, c.command, c.window, "main", std::string_view(c.url));
    if (c.want < 0) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      // The cast is reached only for non-negative values, since the branch above has taken -1.
      EXPECT_EQ(result->size(), static_cast<size_t>(c.want));
    }
  }
}

// Classification has two outcomes, so text that is not a URL at all, or is empty, becomes a remote
// caller instead of an error.
TEST(CallCheck, ClassifiesOnlyTheBuiltInOriginAsLocal) {
  EXPECT_TRUE(config::classify_caller("morvane://localhost/index.html").is_local());
  EXPECT_TRUE(config::classify_caller("morvane://localhost/a?b#c").is_local());
  // Near misses of the built-in origin: an added port, a longer host, no authority part, an empty
  // host with localhost as the path, and localhost under another scheme.
  const char* kRemote[] = {"morvane://localhost:1/", "morvane://localhost.evil/", "morvane:localhost",
                           "morvane:///localhost", "http://morvane.localhost/", "https://localhost/",
                           "", "garbage"};
  for (const char* url : kRemote) {
    SCOPED_TRACE(url);
    auto caller = config::classify_caller(url);
    EXPECT_FALSE(caller.is_local());
    // The context keeps the URL text as given, without normalizing it, even when it does not
    // parse.
    EXPECT_EQ(caller.url, url);
  }
  // A default-constructed context is not local, so code that forgets to fill one in does not gain
  // local grants.
  EXPECT_FALSE(config::CallerContext{}.is_local());
}

// A key splits only if it starts with the lower-case "plugin:" and has a bar after it; otherwise
// both parts are empty. An empty plug-in name alone does not prove a key is not a plug-in key, as
// "plugin:|x" shows.
TEST(CallCheck, SplitsPluginKeys) {
  struct Case {
    const char* key;
    const char* plugin;
    const char* command;
  };
  // The split is at the first bar: "plugin:a|b|c" gives "a" and "b|c", so later bars stay in the
  // command.
  constexpr Case kCases[] = {
      {.key = "plugin:app|version", .plugin = "app", .command = "version"},
      {.key = "plugin:updater|download_and_install", .plugin = "updater", .command = "download_and_install"},
      {.key = "plugin:a|b|c", .plugin = "a", .command = "b|c"},
      {.key = "plugin:|x", .plugin = "", .command = "x"},
      {.key = "plugin:app|", .plugin = "app", .command = ""},
      {.key = "plugin:app", .plugin = "", .command = ""},
      {.key = "Plugin:app|version", .plugin = "", .command = ""},
      {.key = "store_get", .plugin = "", .command = ""},
      {.key = "", .plugin = "", .command = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::plugin_name_of(c.key), c.plugin);
    EXPECT_EQ(config::plugin_command_of(c.key), c.command);
  }
}

// A host that cannot form a pattern stops the build with an exception, so no table is produced
// without its remote grants.
TEST(AccessTables, BuildThrowsWhenTheRemotePatternDoesNotCompile) {
  // One way to go wrong per value: no host, a space, a wildcard, a path after the host, and a port
  // above the maximum of 65535.
  for (const char* host : {"", "bad host", "*.morvane.example", "morvane.example/path", "h:99999"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(config::build_access_tables(host, app::command_names()), std::runtime_error);
  }
}

// A port given with the host becomes part of the origin and must match exactly. The second URL has
// no port and so means 443, which differs from 8443; the third has the right port but the wrong
// scheme, because the pattern is https even for a loopback address.
TEST(AccessTables, LoopbackHostWithPortForTestBuilds) {
  AccessTables t = config::build_access_tables("127.0.0.1:8443", app::command_names());
  EXPECT_EQ(access(t, "store_get", "main", "https://127.0.0.1:8443/workspace"), "R");
  EXPECT_EQ(access(t, "store_get", "main", "https://127.0.0.1/workspace"), "");
  EXPECT_EQ(access(t, "store_get", "main", "http://127.0.0.1:8443/workspace"), "");
}

}  // namespace
