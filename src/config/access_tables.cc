/*
 * Decides whether a page may run a command, by matching the calling page and its labels against
 * the access entries kept under the command's key. build_access_tables fills the maps once;
 * check_call then takes a caller context, made from the page URL if need be, consults
 * find_command_access where a check applies, and returns copies of the matching entries or a
 * refusal text. Denied entries are tested before allowed ones, so a denial outweighs a grant. The
 * manifests are looked up separately and take no part in the decision.
 */
#include "config/access_tables.h"

#include <stdexcept>
#include <utility>

#include "config/manifests.h"

namespace config {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Local matches only local, so a remote pattern can never admit a built-in page, nor a local entry
// a remote one. Between two remote contexts the entry must carry a pattern and the caller a parsed
// URL; if either is missing, the answer is no match.
bool context_matches(const CallerContext& entry, const CallerContext& caller) {
  if (entry.is_local() || caller.is_local()) return entry.is_local() && caller.is_local();
  return entry.pattern && caller.parsed_url && entry.pattern->test(*caller.parsed_url);
}

// Web-view patterns are tried first; an entry without patterns matches no call.
bool labels_match(const CommandAccessEntry& entry, std::string_view window_label, std::string_view webview_label) {
  for (const auto& pattern : entry.webviews) {
    if (pattern.matches(webview_label)) return true;
  }
  for (const auto& pattern : entry.windows) {
    if (pattern.matches(window_label)) return true;
  }
  return false;
}

// Raises a failed compile as an exception, so building the tables stops instead of going on
// without the entry. The text serves only to name the pattern in the message.
template <class T>
T compiled_or_throw(base::Result<T> result, std::string_view text) {
  if (!result.ok()) {
    throw std::runtime_error("access pattern \"" + std::string(text) + "\" does not compile: " + result.error());
  }
  return std::move(result).value();
}

// The webviews list stays empty, so labels_match decides these entries by the window label alone,
// whatever the web view is called.
CommandAccessEntry main_window_entry(CallerContext context) {
  CommandAccessEntry entry;
  entry.context = std::move(context);
  entry.windows.push_back(compiled_or_throw(GlobPattern::compile(kMainWindowLabel), kMainWindowLabel));
  return entry;
}

CommandAccessEntry local_entry() { return main_window_entry(CallerContext::local()); }

CommandAccessEntry remote_entry(const std::string& pattern_text) {
  return main_window_entry(
      CallerContext::remote_entry(compiled_or_throw(UrlPattern::compile(pattern_text), pattern_text)));
}

// The store commands and the granted plug-in commands are granted to local
// callers twice, so their lists open with two identical local entries.
bool has_second_local_entry(std::string_view key) {
  return key.starts_with("store_") || key.starts_with(kPluginPrefix);
}

}  // namespace

CallerContext CallerContext::remote_call(std::string page_url) {
  // Parsed before the text is moved into the context on the next line.
  std::optional<base::Url> parsed = base::url_parse(page_url);
  return remote_call(std::move(page_url), std::move(parsed));
}

CallerContext CallerContext::remote_call(std::string page_url, std::optional<base::Url> parsed) {
  CallerContext context;
  context.kind = Kind::kRemote;
  context.parsed_url = std::move(parsed);
  context.url = std::move(page_url);
  return context;
}

CallerContext CallerContext::remote_entry(UrlPattern pattern) {
  CallerContext context;
  context.kind = Kind::kRemote;
  // The source text is copied out before the pattern is moved into shared storage.
  context.url = pattern.source();
  context.pattern = std::make_shared<const UrlPattern>(std::move(pattern));
  return context;
}

AccessTables build_access_tables(std::string_view hosted_host, std::span<const std::string_view> own_commands) {
  AccessTables tables;
  tables.manifests = build_manifests(own_commands);

  const std::string remote_pattern = hosted_origin(hosted_host) + "/*";
  // Local entries come before the remote one, and find_command_access keeps that order. A key
  // starting with "store_" gets local, local, remote: a local call from the main window is
  // answered with two entries, a call from the hosted page with one. A key that is inserted twice
  // has its list replaced, not extended.
  auto insert_key = [&](std::string_view key) {
    std::vector<CommandAccessEntry> entries;
    entries.push_back(local_entry());
    if (has_second_local_entry(key)) entries.push_back(local_entry());
    entries.push_back(remote_entry(remote_pattern));
    tables.allowed_commands.insert_or_assign(std::string(key), std::move(entries));
  };
  for (auto command : own_commands) insert_key(command);
  for (auto key : kGrantedPluginCommands) insert_key(key);

  // With this set, check_call looks up local calls of own commands too, so a command missing from
  // own_commands is refused even to built-in pages.
  tables.has_app_manifest = true;
  return tables;
}

CallerContext classify_caller(std::string_view page_url) {
  std::optional<base::Url> url = base::url_parse(page_url);
  if (url && is_builtin_page(*url)) return CallerContext::local();
  // The parse made above is handed on, since the built-in test only reads it.
  return CallerContext::remote_call(std::string(page_url), std::move(url));
}

std::optional<std::vector<CommandAccessEntry>> find_command_access(const AccessTables& tables,
                                                                   std::string_view command_key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallerContext& caller) {
  // A denied entry refuses by its context alone; its labels are not compared.
  if (auto denied = tables.denied_commands.find(command_key); denied != tables.denied_commands.end()) {
    for (const auto& entry : denied->second) {
      if (context_matches(entry.context, caller)) return std::nullopt;
    }
  }
  auto allowed = tables.allowed_commands.find(command_key);
  if (allowed == tables.allowed_commands.end()) return std::nullopt;
  std::vector<CommandAccessEntry> matched;
  for (const auto& entry : allowed->second) {
    if (context_matches(entry.context, caller) && labels_match(entry, window_label, webview_label)) {
      matched.push_back(entry);
    }
  }
  // A granted look-up therefore holds at least one entry. An empty list comes only from
  // check_call, when it skips the look-up.
  if (matched.empty()) return std::nullopt;
  return matched;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

base::Result<std::vector<CommandAccessEntry>> check_call(const AccessTables& tables, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const CallerContext& caller) {
  // One of the three conditions is enough. The tables from build_access_tables set the flag, so
  // with them every call is checked.
  const bool checked = command.starts_with(kPluginPrefix) || !caller.is_local() || tables.has_app_manifest;
  if (!checked) return std::vector<CommandAccessEntry>{};
  auto entries = find_command_access(tables, command, window_label, webview_label, caller);
  if (!entries) return base::err(acl_refusal(command));
  return std::move(*entries);
}

base::Result<std::vector<CommandAccessEntry>> check_call(const AccessTables& tables, std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         std::string_view page_url) {
  return check_call(tables, command, window_label, webview_label, classify_caller(page_url));
}

// The result is a view into the key's own text and must not outlive it. For "plugin:app|version"
// the prefix is cut off, the bar is then found at index 3, and "app" remains.
std::string_view plugin_name_of(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {};
  return key.substr(0, bar);
}

std::string_view plugin_command_of(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return {};
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {};
  // The bar's index counts from the start of the whole key here, as the prefix is not removed: 10
  // in "plugin:app|version", which leaves "version". Further bars stay in the command.
  return key.substr(bar + 1);
}

// The pointer refers into the tables themselves, so it is valid only while they live and keep that
// element; the two look-ups below depend on their manifest in the same way.
const PermissionManifest* find_manifest(const AccessTables& tables, std::string_view key) {
  auto it = tables.manifests.find(key);
  return it == tables.manifests.end() ? nullptr : &it->second;
}

const Permission* find_permission(const PermissionManifest& manifest, std::string_view identifier) {
  auto it = manifest.permissions.find(identifier);
  return it == manifest.permissions.end() ? nullptr : &it->second;
}

const PermissionSet* find_permission_set(const PermissionManifest& manifest, std::string_view identifier) {
  auto it = manifest.sets.find(identifier);
  return it == manifest.sets.end() ? nullptr : &it->second;
}

}  // namespace config
