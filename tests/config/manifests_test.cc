/*
 * Checks the permission tables that build_access_tables makes for one host name and the app's own
 * command names. The tests share a single table set, built on first use, and reach manifests
 * through a helper that throws on an unknown key. Some tests pin literal data such as counts,
 * default members and their order. Others walk the tables and check rules that tie an identifier
 * to its command, a default set to its members, and a granted command to the manifest naming it.
 * Adding or removing a command therefore means changing the count table here, and the default
 * lists too if the command belongs to one.
 */
#include "config/manifests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/access_tables.h"
#include "app/command_table.h"

namespace {

using config::PermissionManifest;

// The function-local static is built on the first call and lives until the program ends, so
// references and pointers into it stay valid across helpers and tests. Address comparisons between
// looked-up permissions rely on getting the same object each time.
const config::AccessTables& tables() {
  static const config::AccessTables kTables = config::build_access_tables("morvane.example", app::command_names());
  return kTables;
}

// Throws on an unknown key, so a misspelt or missing manifest fails the running test with the key
// in the message instead of dereferencing null. The reference points into the shared tables and
// needs no copy.
const PermissionManifest& manifest(std::string_view key) {
  const auto* found = config::find_manifest(tables(), key);
  if (found == nullptr) throw std::runtime_error("no manifest " + std::string(key));
  return *found;
}

// Turns the dashed part of a permission identifier back into a command name, for example "emit-to"
// into "emit_to". The argument is copied first, so the caller's text is untouched.
std::string undashed(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// Each command yields an allow and a deny permission, which is why every count in the table is
// even; the 22 commands of the app manifest give its 44.
TEST(Manifests, HoldFourteenManifestsWith392Permissions) {
  struct Count {
    const char* key;
    size_t permissions;
    int default_members;  // -1: no default set
  };
  // Rows must stand in the byte order of the manifest keys, because the loop walks this table and
  // the manifests side by side. '_' (0x5F) sorts before 'c' (0x63), and "core" sorts before the
  // longer keys it is a prefix of.
  constexpr Count kCounts[] = {
      {"__app-acl__", 44, -1}, {"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},   {"core:menu", 44, 22},    {"core:path", 16, 8},  {"core:resources", 2, 1},
      {"core:tray", 24, 12},   {"core:webview", 36, 4},  {"core:window", 156, 28}, {"dialog", 10, 3},
      {"process", 4, 2},       {"updater", 8, 4},
  };
  // This has to be fatal: the loop below advances an iterator once per row, and with fewer
  // manifests than rows it would dereference the end.
  ASSERT_EQ(tables().manifests.size(), std::size(kCounts));
  size_t total = 0;
  auto it = tables().manifests.begin();
  for (const auto& c : kCounts) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(it->first, c.key);  // byte order, "__app-acl__" first
    ++it;
    const auto& m = manifest(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions);
    total += m.permissions.size();
    // The sign is tested before the count is cast to size_t, since -1 would turn into a huge
    // number there. Zero would mean a default set that exists but is empty, which differs from
    // having none.
    if (c.default_members < 0) {
      EXPECT_FALSE(m.default_set.has_value());
    } else {
      ASSERT_TRUE(m.default_set.has_value());
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), static_cast<size_t>(c.default_members));
    }
    // The default set is held apart from the named sets, so a lookup of "default" among the named
    // sets finds nothing even where default_set has a value.
    EXPECT_TRUE(m.sets.empty());
    EXPECT_EQ(config::find_permission_set(m, "default"), nullptr);
    EXPECT_FALSE(m.global_scope_schema.has_value());
  }
  // The sum comes from the sizes actually found, so it also guards the table itself: a row edited
  // to fit a changed manifest still trips this total.
  EXPECT_EQ(total, 392u);
}

// Every permission names one command by the naming rule, except the four
// ask/confirm rows of the dialog manifest.
TEST(Manifests, EveryPermissionFollowsTheNamingRule) {
  // These four carry the command "message" instead of one derived from their own identifier, so
  // the rule below cannot hold for them.
  const std::set<std::string> kExceptions = {"allow-ask", "allow-confirm", "deny-ask", "deny-confirm"};
  for (const auto& [key, m] : tables().manifests) {
    SCOPED_TRACE(key);
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      // The map key and the identifier stored in the entry are two copies of the same text and
      // must not drift apart.
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.scope_allow.has_value());
      EXPECT_FALSE(p.scope_deny.has_value());
      EXPECT_FALSE(p.platforms.has_value());
      // Without underscores in the identifier, every underscore in the derived command stands for
      // exactly one dash.
      EXPECT_EQ(id.find('_'), std::string::npos);
      // The skip comes after the shape checks, so the exceptions still have to carry their own
      // identifier and no description, scope or platforms. It depends on the key as well, so an
      // "allow-ask" in another manifest would get no exemption.
      if (key == "dialog" && kExceptions.count(id) != 0) continue;
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      // The offsets are the lengths of "allow-" (6) and "deny-" (5). "deny-emit-to" loses five
      // characters to become "emit-to", then "emit_to", which must be the sole entry of its denied
      // commands.
      const std::string command = undashed(id.substr(allow ? 6 : 5));
      const auto& named = allow ? p.allowed_commands : p.denied_commands;
      // A permission fills only the list its prefix names; an allow entry that also denied
      // something would fail on this second list.
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      EXPECT_EQ(named, std::vector<std::string>{command});
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(command.find('-'), std::string::npos);
      // Its counterpart exists.
      const std::string pair = (allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5);
      // The check runs from both sides, so a lone allow and a lone deny are each caught.
      EXPECT_NE(config::find_permission(m, pair), nullptr);
    }
  }
}

// Covers the rows that the naming-rule test skips: asking and confirming are granted or refused
// through the one command "message".
TEST(Manifests, DialogAskAndConfirmAreOverMessage) {
  const auto& dialog = manifest("dialog");
  for (const char* id : {"allow-ask", "allow-confirm"}) {
    SCOPED_TRACE(id);
    const auto* p = config::find_permission(dialog, id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->allowed_commands, std::vector<std::string>{"message"});
    EXPECT_TRUE(p->denied_commands.empty());
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    SCOPED_TRACE(id);
    const auto* p = config::find_permission(dialog, id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->denied_commands, std::vector<std::string>{"message"});
    EXPECT_TRUE(p->allowed_commands.empty());
  }
  // Vector equality fixes the full set of ten identifiers and their iteration order, so an extra
  // dialog permission fails here as well as a missing one.
  std::vector<std::string> ids;
  for (const auto& [id, p] : dialog.permissions) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open",
                                           "allow-save", "deny-ask", "deny-confirm", "deny-message", "deny-open",
                                           "deny-save"}));
}

TEST(Manifests, DefaultSetsKeepTheirMemberOrder) {
  struct Expected {
    const char* key;
    std::vector<std::string> members;
  };
  // The app manifest has no row because it has no default set. Members are listed in stored order,
  // which is not alphabetical: "core" starts with path and event, so sorting the members would
  // break the comparison.
  const Expected kExpected[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image", {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.key);
    const auto& m = manifest(e.key);
    // Fatal because the next line dereferences the optional.
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->members, e.members);
  }
}

// Members name allow-permissions of their own manifest; in "core" they name
// existing default sets of other manifests.
TEST(Manifests, DefaultSetMembersExist) {
  for (const auto& [key, m] : tables().manifests) {
    if (!m.default_set) continue;
    SCOPED_TRACE(key);
    for (const auto& member : m.default_set->members) {
      SCOPED_TRACE(member);
      if (key == "core") {
        // Must be fatal, as the subtraction below needs at least eight characters; a shorter
        // member would wrap the unsigned length.
        ASSERT_TRUE(member.ends_with(":default"));
        // Eight is the length of ":default", so "core:path:default" is looked up as "core:path".
        const auto* other = config::find_manifest(tables(), member.substr(0, member.size() - 8));
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(other->default_set.has_value());
      } else {
        EXPECT_TRUE(member.starts_with("allow-"));
        // The lookup uses the manifest that owns the set, so a member that exists only in some
        // other manifest does not count.
        EXPECT_NE(config::find_permission(m, member), nullptr);
      }
    }
  }
}

TEST(Manifests, AppManifestNamesExactlyTheOwnCommands) {
  const auto& app = manifest(config::kAppManifestKey);
  EXPECT_FALSE(app.default_set.has_value());
  // Sets drop repeats and order, leaving a pure comparison of names. Equality with the app's own
  // names fails both for a command without a permission and for a permission naming a command the
  // app lacks.
  std::set<std::string> allowed, denied;
  for (const auto& [id, p] : app.permissions) {
    for (const auto& c : p.allowed_commands) allowed.insert(c);
    for (const auto& c : p.denied_commands) denied.insert(c);
  }
  std::set<std::string> own;
  for (auto name : app::command_names()) own.insert(std::string(name));
  EXPECT_EQ(own.size(), 22u);
  EXPECT_EQ(allowed, own);
  EXPECT_EQ(denied, own);
  // Identifiers are spelt with dashes throughout; a command name pasted in with its underscore
  // finds nothing.
  EXPECT_EQ(config::find_permission(app, "allow-store_get"), nullptr);
  const auto* review = config::find_permission(app, "deny-workspace-cli-review-approval");
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->denied_commands, std::vector<std::string>{"workspace_cli_review_approval"});
}

TEST(Manifests, LookUpsFindOnlyBareIdentifiersOfTheirOwnManifest) {
  EXPECT_EQ(config::find_manifest(tables(), "core:nothing"), nullptr);
  // "core" holds only a default set. Its lookups do not fall through to "core:app", where this
  // permission does exist.
  EXPECT_EQ(config::find_permission(manifest("core"), "allow-version"), nullptr);
  // The manifest key is not stripped from the identifier, so callers have to split a qualified
  // name before looking it up.
  EXPECT_EQ(config::find_permission(manifest("core:app"), "core:app:allow-version"), nullptr);
  // The stored form is "allow-emit-to"; the lookup does not convert underscores.
  EXPECT_EQ(config::find_permission(manifest("core:event"), "allow-emit_to"), nullptr);
  EXPECT_EQ(config::find_permission(manifest("core:window"), "allow-set_title"), nullptr);
  // "new" exists in both image and menu, each with its own pair.
  const auto* image_new = config::find_permission(manifest("core:image"), "allow-new");
  const auto* menu_new = config::find_permission(manifest("core:menu"), "allow-new");
  ASSERT_NE(image_new, nullptr);
  ASSERT_NE(menu_new, nullptr);
  // Compares addresses, not contents: the two entries share an identifier but must be separate
  // objects.
  EXPECT_NE(image_new, menu_new);
  const auto* resolve = config::find_permission(manifest("core:path"), "allow-resolve");
  ASSERT_NE(resolve, nullptr);
  // "allow-resolve-directory" sits in the same manifest, so this also shows that the lookup takes
  // the whole identifier and not a prefix.
  EXPECT_EQ(resolve->allowed_commands, std::vector<std::string>{"resolve"});
}

// Each granted plug-in command is a command its plug-in's manifest names.
TEST(Manifests, GrantedPluginCommandsAreNamedByTheirManifests) {
  for (auto key : config::kGrantedPluginCommands) {
    SCOPED_TRACE(key);
    std::string plugin(config::plugin_name_of(key));
    // The granted keys call this plug-in "app" while its manifest is keyed "core:app". Any other
    // plug-in name is used as the manifest key unchanged.
    const auto* m = config::find_manifest(tables(), plugin == "app" ? "core:app" : plugin);
    ASSERT_NE(m, nullptr);
    const auto* p = config::find_permission(*m, config::allow_permission_of(config::plugin_command_of(key)));
    ASSERT_NE(p, nullptr);
    // Closes the circle from command to identifier and back. Finding the identifier alone is not
    // enough: "allow-ask" exists, yet its list holds "message", so it could not vouch for a
    // command named "ask".
    EXPECT_EQ(p->allowed_commands, std::vector<std::string>{std::string(config::plugin_command_of(key))});
  }
}

}  // namespace
