#pragma once
// The access tables: which window may call which command from which page.
// Built once on the context-creation thread, then never changed; the bridge
// keeps them behind its lock, and any thread may read a built table. The
// permission manifests are carried as the declared vocabulary of permissions;
// only the allowed and denied maps decide a call, and no refusal names a
// permission.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"
#include "config/glob.h"
#include "config/origin.h"
#include "config/url_pattern.h"

namespace config {

// The plug-in commands the main window is granted, as the page calls them.
inline constexpr std::array<std::string_view, 6> kGrantedPluginCommands{{
    "plugin:app|version",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
}};

// Text keys in byte order, searchable by std::string_view.
template <class T>
using TextMap = std::map<std::string, T, std::less<>>;

// The platforms a permission may be limited to, one byte each.
enum class Target : uint8_t { kMacOs, kWindows, kLinux, kAndroid, kIos };

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<Target>> platforms;  // nullopt: every platform
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<manifest key>:<set>"
  // naming a set of another manifest.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  TextMap<Permission> permissions;
  TextMap<PermissionSet> sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Who calls. In an entry, remote holds the compiled pattern (shared by the
// copies of the entry) and its source text; for a call, the page's full URL
// and its parse (nullopt when it did not parse, which no pattern accepts).
// A default-constructed context is remote with no URL and matches nothing.
struct CallerContext {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kRemote;
  std::string url;  // remote: the page URL (call form) or the pattern text (entry form)
  std::shared_ptr<const UrlPattern> pattern;  // entry form only
  std::optional<base::Url> parsed_url;        // call form only

  static CallerContext local() { return CallerContext{Kind::kLocal, {}, nullptr, std::nullopt}; }
  static CallerContext remote_call(std::string page_url);
  // The same with the page's parse already made (nullopt: it did not parse).
  static CallerContext remote_call(std::string page_url, std::optional<base::Url> parsed);
  static CallerContext remote_entry(UrlPattern pattern);
  bool is_local() const { return kind == Kind::kLocal; }
};

struct CommandAccessEntry {
  CallerContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<uint64_t> scope_id;
};

// The access entries that granted a call, or none: shared and never
// changed, so the bridge checks a page's command once and hands every later
// call the same entries.
class AccessGrant {
 public:
  using Entries = std::vector<CommandAccessEntry>;
  AccessGrant() = default;
  AccessGrant(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  AccessGrant(Entries entries)    // NOLINT(google-explicit-constructor)
      : entries_(std::make_shared<const Entries>(std::move(entries))) {}

  bool has_value() const { return entries_ != nullptr; }
  const Entries& operator*() const { return *entries_; }
  const Entries* operator->() const { return entries_.get(); }

 private:
  std::shared_ptr<const Entries> entries_;
};

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTables {
  TextMap<PermissionManifest> manifests;
  TextMap<std::vector<CommandAccessEntry>> allowed_commands;
  TextMap<std::vector<CommandAccessEntry>> denied_commands;
  std::map<uint64_t, ScopeValues> command_scopes;
  TextMap<ScopeValues> global_scopes;
  // Set when the application declares its own manifest: its own commands
  // are then checked for local callers too.
  bool has_app_manifest = false;
};

// The compiled-in tables: the fourteen manifests and the grants of the
// window "main", locally and from "https://<hosted_host>/*", over the
// client's own commands `own_commands` (the names of the command table, in
// its order) and the granted plug-in commands. A pattern that does not
// compile throws std::runtime_error.
AccessTables build_access_tables(std::string_view hosted_host, std::span<const std::string_view> own_commands);

// Local when the page is a built-in one (is_builtin_page). Every other page,
// an unparsable one included, is remote with its full URL. The URL is parsed
// once.
CallerContext classify_caller(std::string_view page_url);

// The copies of the allowed entries that match, in table order; nullopt when
// a matching denied entry exists, the key is unknown or nothing matches.
std::optional<std::vector<CommandAccessEntry>> find_command_access(const AccessTables& tables,
                                                                   std::string_view command_key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallerContext& caller);

// "Command " + command + " not allowed by ACL".
std::string acl_refusal(std::string_view command);

// The check before dispatch. Subject to it: every "plugin:" key, every remote
// caller, and every call while the own-manifest flag is set. A local call of
// an own command with the flag clear skips the look-up and succeeds with no
// entries. A refused call fails with acl_refusal(command), the name exactly
// as sent.
base::Result<std::vector<CommandAccessEntry>> check_call(const AccessTables& tables, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const CallerContext& caller);
base::Result<std::vector<CommandAccessEntry>> check_call(const AccessTables& tables, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         std::string_view page_url);

// For "plugin:<name>|<command>": the name, and the text after the first "|".
// Both empty when the key is not of that form (no "plugin:" prefix or no "|").
std::string_view plugin_name_of(std::string_view key);
std::string_view plugin_command_of(std::string_view key);

// Look-ups; nullptr when the key is missing.
const PermissionManifest* find_manifest(const AccessTables& tables, std::string_view key);
const Permission* find_permission(const PermissionManifest& manifest, std::string_view identifier);
const PermissionSet* find_permission_set(const PermissionManifest& manifest, std::string_view identifier);

}  // namespace config
