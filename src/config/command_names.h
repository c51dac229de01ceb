#pragma once
// The client's own 22 command names, kept once: the dispatch table and the
// access tables both read this list.

#include <array>
#include <string_view>

namespace config {

enum class CommandMode { kSync, kAsync };

struct OwnCommand {
  std::string_view name;
  CommandMode mode;
};

// In the order of the command table (rows 1-22).
inline constexpr std::array<OwnCommand, 22> kOwnCommands{{
    {"store_get", CommandMode::kSync},
    {"store_set", CommandMode::kSync},
    {"store_list", CommandMode::kSync},
    {"store_delete", CommandMode::kSync},
    {"workspace_cli_availability", CommandMode::kSync},
    {"workspace_cli_connector_status", CommandMode::kSync},
    {"workspace_cli_status", CommandMode::kAsync},
    {"workspace_cli_init", CommandMode::kAsync},
    {"workspace_cli_link", CommandMode::kAsync},
    {"workspace_cli_unlink", CommandMode::kAsync},
    {"workspace_cli_configure", CommandMode::kAsync},
    {"workspace_cli_allow", CommandMode::kAsync},
    {"workspace_cli_import", CommandMode::kAsync},
    {"workspace_cli_approvals", CommandMode::kAsync},
    {"workspace_cli_review_approval", CommandMode::kAsync},
    {"workspace_cli_connector_start", CommandMode::kAsync},
    {"workspace_cli_connector_stop", CommandMode::kAsync},
    {"local_sandbox_prepare", CommandMode::kAsync},
    {"local_sandbox_status", CommandMode::kAsync},
    {"local_sandbox_start", CommandMode::kAsync},
    {"local_sandbox_stop", CommandMode::kAsync},
    {"local_sandbox_turn", CommandMode::kAsync},
}};

// The plug-in commands the main window is granted, as the page calls them.
inline constexpr std::array<std::string_view, 6> kGrantedPluginCommands{{
    "plugin:app|version",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
}};

}  // namespace config
