#pragma once
// The workspace CLI subsystem's rows in the command table (rows 5-17), in
// table order. The rows name bodies of every feature folder, so only what
// links all of them (the command table) includes this header.

#include <string_view>

#include "command/command_row.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/approvals/commands.h"
#include "workspace_cli/commands.h"
#include "workspace_cli/connector/commands.h"
#include "workspace_cli/import/commands.h"
#include "workspace_cli/import/import.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/setup/commands.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

inline constexpr std::string_view kInitArgs[] = {"name"};
inline constexpr std::string_view kLinkArgs[] = {"id", "token"};
inline constexpr std::string_view kConfigureArgs[] = {"draft"};
inline constexpr std::string_view kAllowArgs[] = {"capabilities"};
inline constexpr std::string_view kReviewArgs[] = {"id"};

inline constexpr command::CommandRow kCommandRows[] = {
    // The two synchronous rows: a body that fails abnormally answers the
    // state code.
    {"workspace_cli_availability", command::Mode::kSync, kStateUnavailable, /*reads_inputs=*/true,
     &workspace_cli_availability_body},
    {"workspace_cli_connector_status", command::Mode::kSync, kStateUnavailable, /*reads_inputs=*/true,
     &workspace_cli_connector_status_body},
    {"workspace_cli_status", command::Mode::kAsync, kStatusFailed, /*reads_inputs=*/true, &workspace_cli_status_body},
    {"workspace_cli_init", command::Mode::kAsync, kInitFailed, /*reads_inputs=*/true, &workspace_cli_init_body,
     kInitArgs},
    {"workspace_cli_link", command::Mode::kAsync, kLinkFailed, /*reads_inputs=*/true, &workspace_cli_link_body,
     kLinkArgs},
    {"workspace_cli_unlink", command::Mode::kAsync, kUnlinkFailed, /*reads_inputs=*/true, &workspace_cli_unlink_body},
    {"workspace_cli_configure", command::Mode::kAsync, kConfigureFailed, /*reads_inputs=*/true,
     &workspace_cli_configure_body, kConfigureArgs},
    {"workspace_cli_allow", command::Mode::kAsync, kAllowFailed, /*reads_inputs=*/true, &workspace_cli_allow_body,
     kAllowArgs},
    {"workspace_cli_import", command::Mode::kAsync, kImportFailed, /*reads_inputs=*/true, &workspace_cli_import_body},
    {"workspace_cli_approvals", command::Mode::kAsync, kApprovalsUnavailable, /*reads_inputs=*/true,
     &workspace_cli_approvals_body},
    {"workspace_cli_review_approval", command::Mode::kAsync, kApprovalFailed, /*reads_inputs=*/true,
     &workspace_cli_review_approval_body, kReviewArgs},
    {"workspace_cli_connector_start", command::Mode::kAsync, kSpawnFailed, /*reads_inputs=*/true,
     &workspace_cli_connector_start_body},
    {"workspace_cli_connector_stop", command::Mode::kAsync, kStopFailed, /*reads_inputs=*/true,
     &workspace_cli_connector_stop_body},
};

}  // namespace workspace_cli
