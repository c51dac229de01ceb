#pragma once
// The two reporting workspace commands, run to completion on the main thread
// against the managed WorkspaceCli itself, and the JSON writers of their
// results. Neither takes the busy flag nor runs the CLI program, so both
// answer while another workspace command runs.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/build_settings.h"
#include "platform/webview_ref.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// What the workspace CLI integration can do on this machine. The six flags
// always carry the same value.
struct CliAvailability {
  bool available = false;
  bool init_supported = false;
  bool connector_supported = false;
  bool configuration_supported = false;
  bool link_supported = false;
  bool capabilities_supported = false;
  std::optional<std::string> reason;  // written as null when absent
  std::string limitation;
  std::string executable_source;      // "sidecar" or "unavailable"
  std::string model_key_persistence;

  bool operator==(const CliAvailability&) const = default;
};

// The record for the program and configuration folder `cli` holds.
CliAvailability cli_availability(const WorkspaceCli& cli);

// The caller check, then the record. Error: "workspace_cli_origin_denied".
base::Result<CliAvailability> workspace_cli_availability(
    const platform::WebviewRef& window, const WorkspaceCli& cli,
    std::string_view hosted_host = config::build::kHostedHost);

// The caller check, then a copy of the connector status. Errors:
// "workspace_cli_origin_denied", "workspace_cli_state_unavailable".
base::Result<ConnectorStatus> workspace_cli_connector_status(
    const platform::WebviewRef& window, const WorkspaceCli& cli,
    std::string_view hosted_host = config::build::kHostedHost);

// Compact JSON with the members in record order. Never fails: a text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string write_availability_json(const CliAvailability& availability);

// {"state":…,"error":…}: "running" only for a held "connected" with both
// flags set, "stopped" for any other "connected"; "error" the code or null.
std::string write_connector_state_json(const ConnectorStatus& status);

}  // namespace workspace_cli
