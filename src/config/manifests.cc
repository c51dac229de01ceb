/*
 * Turns compact tables of command names into permission manifests keyed by name. Each plug-in
 * contributes a list of its commands and a list of those its default set allows; build_manifests
 * walks the tables, derives an allow and a deny permission for each command, adds the few that
 * break the naming rule, and returns a new map. The application's own commands come in as an
 * argument and get the same pairs, while the core manifest holds only references to other default
 * sets. The tables refer to one another by plain text, and nothing here checks that the names
 * agree.
 */
#include "config/manifests.h"

#include <array>
#include <span>
#include <vector>


namespace config {
namespace {

using Names = std::span<const std::string_view>;

// A plug-in manifest: its commands and, in order, the commands whose
// allow-permissions form its default set.
struct PluginManifest {
  // Becomes the manifest's key in the map; kExtraPermissions and kCoreDefaultMembers refer to it
  // by the same spelling.
  std::string_view key;
  // A view into one of the constant arrays below, which have static storage, so it stays valid for
  // the whole run.
  Names commands;
  // Each name should also stand in commands: a name found only here would give the default set a
  // member with no permission behind it.
  Names default_members;
};

// A permission outside the naming rule.
struct ExtraPermission {
  // Must equal a PluginManifest key exactly; an entry with an unknown key matches no plug-in and
  // is silently left out.
  std::string_view manifest;
  std::string_view identifier;
  std::string_view allowed;  // empty: none
  std::string_view denied;   // empty: none
};

// The array sizes are written out and must change with the lists: too small a number does not
// compile, while too large a one leaves empty names at the end, and plugin_manifest would turn
// those into permissions called "allow-" and "deny-".
constexpr std::array<std::string_view, 15> kAppCommands{
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
    "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"};
// Eight of the fifteen commands. Hiding, showing, theming, dock visibility, the window icon and
// the data-store commands need a permission beyond the default set.
constexpr std::array<std::string_view, 8> kAppDefault{
    "version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows"};

constexpr std::array<std::string_view, 4> kEventCommands{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 4> kEventDefault{"listen", "unlisten", "emit", "emit_to"};

constexpr std::array<std::string_view, 5> kImageCommands{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 5> kImageDefault{"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenuCommands{
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
    "text"};
constexpr std::array<std::string_view, 22> kMenuDefault{
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

constexpr std::array<std::string_view, 8> kPathCommands{
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 8> kPathDefault{
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};

constexpr std::array<std::string_view, 1> kResourcesCommands{"close"};
constexpr std::array<std::string_view, 1> kResourcesDefault{"close"};

constexpr std::array<std::string_view, 12> kTrayCommands{
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 12> kTrayDefault{
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};

constexpr std::array<std::string_view, 18> kWebviewCommands{
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size"};
// Four of the eighteen commands: creating, closing, moving or resizing a webview is not covered by
// the default set.
constexpr std::array<std::string_view, 4> kWebviewDefault{
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};

constexpr std::array<std::string_view, 78> kWindowCommands{
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
    "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
// The commands that ask for a value, and internal_toggle_maximize.
constexpr std::array<std::string_view, 28> kWindowDefault{
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};

constexpr std::array<std::string_view, 3> kDialogCommands{"message", "open", "save"};
constexpr std::array<std::string_view, 3> kDialogDefault{"message", "save", "open"};

constexpr std::array<std::string_view, 2> kProcessCommands{"exit", "restart"};
constexpr std::array<std::string_view, 2> kProcessDefault{"exit", "restart"};

constexpr std::array<std::string_view, 4> kUpdaterCommands{"check", "download", "install",
                                                           "download_and_install"};
constexpr std::array<std::string_view, 4> kUpdaterDefault{"check", "download", "install",
                                                          "download_and_install"};

// Each row becomes one manifest. A new core module needs a row here and, if the core default set
// is to include its defaults, an entry in kCoreDefaultMembers as well.
constexpr std::array<PluginManifest, 12> kPluginManifests{{
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, kDialogDefault},
    {"process", kProcessCommands, kProcessDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
}};

// The dialog plug-in's ask and confirm forms are both its "message" command.
constexpr std::array<ExtraPermission, 4> kExtraPermissions{{
    {"dialog", "allow-ask", "message", ""},
    {"dialog", "allow-confirm", "message", ""},
    {"dialog", "deny-ask", "", "message"},
    {"dialog", "deny-confirm", "", "message"},
}};

// The "core" manifest's default set gathers these manifests' default sets.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers{
    "core:path", "core:event", "core:window", "core:webview", "core:app",
    "core:image", "core:resources", "core:menu", "core:tray"};

// Serves both as the identifier of the default sets and as the last part of the references
// core_manifest writes, which keeps the two in step.
constexpr std::string_view kDefaultSetId = "default";

// Works on a copy, so the command keeps its underscores where a permission lists it. The mapping
// is not reversible: "a_b" and "a-b" both give "a-b", and two such commands in one manifest would
// share a permission identifier.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// The identifier is copied into the key before the permission is moved away. A second permission
// with the same identifier replaces the first instead of being ignored.
void insert_permission(TextMap<Permission>& map, Permission permission) {
  std::string key = permission.identifier;
  map.insert_or_assign(std::move(key), std::move(permission));
}

// For "emit_to" this adds "allow-emit-to", which allows "emit_to", and "deny-emit-to", which
// denies it. The other list of each permission stays empty.
void insert_rule_pair(TextMap<Permission>& map, std::string_view command) {
  Permission allow;
  allow.identifier = allow_permission_of(command);
  allow.allowed_commands = {std::string(command)};
  insert_permission(map, std::move(allow));
  Permission deny;
  deny.identifier = deny_permission_of(command);
  deny.denied_commands = {std::string(command)};
  insert_permission(map, std::move(deny));
}

// Leaves default_set unassigned, so none of the application's commands is granted through a
// default set. A repeated command only rewrites its own pair, and an empty span gives a manifest
// without permissions.
PermissionManifest app_manifest(std::span<const std::string_view> own_commands) {
  PermissionManifest manifest;
  for (auto command : own_commands) insert_rule_pair(manifest.permissions, command);
  return manifest;
}

PermissionManifest plugin_manifest(const PluginManifest& data) {
  PermissionManifest manifest;
  PermissionSet set;
  set.identifier = std::string(kDefaultSetId);
  // The default set stores permission identifiers, not commands: "listen" becomes the member
  // "allow-listen". Only allow forms go in, in table order.
  for (auto command : data.default_members) set.members.push_back(allow_permission_of(command));
  manifest.default_set = std::move(set);
  for (auto command : data.commands) insert_rule_pair(manifest.permissions, command);
  // Runs after the regular pairs, so an extra permission with the same identifier as a derived one
  // would replace it. For "dialog", three commands give six permissions and the four extras bring
  // the total to ten.
  for (const auto& extra : kExtraPermissions) {
    if (extra.manifest != data.key) continue;
    Permission permission;
    permission.identifier = std::string(extra.identifier);
    // An empty field must leave the list empty; without the check the list would hold one command
    // with an empty name.
    if (!extra.allowed.empty()) permission.allowed_commands = {std::string(extra.allowed)};
    if (!extra.denied.empty()) permission.denied_commands = {std::string(extra.denied)};
    insert_permission(manifest.permissions, std::move(permission));
  }
  return manifest;
}

PermissionManifest core_manifest() {
  PermissionManifest manifest;
  PermissionSet set;
  set.identifier = std::string(kDefaultSetId);
  // A member here names another manifest's set, as in "core:path:default", unlike the bare
  // permission identifiers plugin_manifest writes. The key itself contains a colon, so the set
  // name follows the last one.
  for (auto key : kCoreDefaultMembers) set.members.push_back(std::string(key) + ":" + std::string(kDefaultSetId));
  manifest.default_set = std::move(set);
  return manifest;
}

}  // namespace

std::string allow_permission_of(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission_of(std::string_view command) { return "deny-" + dashed(command); }

// The result owns copies of all its text, so own_commands need not outlive the call. One
// application manifest, one core manifest and twelve plug-in rows make fourteen entries.
TextMap<PermissionManifest> build_manifests(std::span<const std::string_view> own_commands) {
  TextMap<PermissionManifest> manifests;
  manifests.insert_or_assign(std::string(kAppManifestKey), app_manifest(own_commands));
  manifests.insert_or_assign("core", core_manifest());
  for (const auto& data : kPluginManifests) manifests.insert_or_assign(std::string(data.key), plugin_manifest(data));
  return manifests;
}

}  // namespace config
