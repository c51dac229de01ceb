#pragma once
// The permission manifests of the application and of the framework's
// plug-ins, as compiled-in data. Pure functions; any thread.
//
// Naming rule: the permission over a command c is "allow-" or "deny-"
// followed by c with every "_" written as "-", and it names exactly c in its
// allowed or its denied list. Four permissions of the dialog plug-in break
// the rule: "allow-ask", "allow-confirm", "deny-ask" and "deny-confirm" are
// over "message".

#include <span>
#include <string>
#include <string_view>

#include "config/access_tables.h"

namespace config {

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

std::string allow_permission_of(std::string_view command);
std::string deny_permission_of(std::string_view command);

// The fourteen manifests by key: "__app-acl__" (the allow and deny pair of
// each of `own_commands`, no default set), "core"
// (only a default set gathering the nine core default sets), the nine
// "core:<module>" manifests, "dialog", "process" and "updater".
TextMap<PermissionManifest> build_manifests(std::span<const std::string_view> own_commands);

}  // namespace config
