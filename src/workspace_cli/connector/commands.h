#pragma once
// The bodies of workspace_cli_connector_start and workspace_cli_connector_stop,
// on the shared frame (frame.h), and their blocking works: each asks the
// user's consent through request_consent and then starts or stops the
// connector; workspace_cli_connector_status; and the three rows in the
// command table.
//
// Worker threads of the run time; the blocking works run on the blocking pool.

#include <memory>
#include <string>

#include "base/result.h"
#include "command/command_row.h"
#include "command/command_task.h"
#include "platform/dialogs.h"
#include "platform/invoke.h"
#include "workspace_cli/connector/connector.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"

namespace workspace_cli {

inline constexpr char kConnectorStartTitle[] = "Morvane · 启动本机连接器";
inline constexpr char kConnectorStartAccept[] = "启动连接器";
inline constexpr char kConnectorStopTitle[] = "Morvane · 停止本机连接器";
inline constexpr char kConnectorStopAccept[] = "停止连接器";

// The start consent's seven lines, joined by line feeds with none after the
// last; the workspace's name, id, root and each capability a value.
DialogBody connector_start_consent_body(const WorkspaceStatus& status);
// The stop consent's three lines.
DialogBody connector_stop_consent_body();

// In order: a snapshot of the connector status ("workspace_cli_state_unavailable";
// an active one "workspace_cli_connector_running"), the workspace status with
// a further guard share (its code), "workspace_cli_not_linked", the start
// consent (its code), connector_command and connector_start (their codes or
// the new status). The guard is released before the copy; the connector
// never holds it.
base::Result<ConnectorStatus> start_connector_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                           std::shared_ptr<BusyGuard> guard,
                                                           const ConnectorOptions& options = {},
                                                           const RunTiming& timing = {});
// The stop consent (shown whether or not a connector runs; its code), then
// connector_stop, whose status or code is the answer.
base::Result<ConnectorStatus> stop_connector_with_consent(ConsentCaller caller,
                                                          std::shared_ptr<ConnectorHandle> connector,
                                                          std::shared_ptr<BusyGuard> guard);

// The particulars of the two commands: no argument, no check, the busy flag
// in the task; the answer the connector state JSON.
WorkspaceCommand<> connector_start_command(std::shared_ptr<platform::DialogService> dialogs,
                                           ConnectorOptions options = {}, const RunTiming& timing = {});
WorkspaceCommand<> connector_stop_command(std::shared_ptr<platform::DialogService> dialogs);

// workspace_cli_connector_status: the caller check, then a copy of the
// connector status as the connector state JSON, on run_workspace_sync. Main
// thread.
command::CommandFuture workspace_cli_connector_status_body(const command::CommandRun& run);

command::CommandFuture workspace_cli_connector_start_body(const command::CommandRun& run);
command::CommandFuture workspace_cli_connector_stop_body(const command::CommandRun& run);

// Row 6 of the command table. A synchronous row: a body that fails
// abnormally answers the state code.
inline constexpr command::CommandRow kConnectorStatusRows[] = {
    {"workspace_cli_connector_status", command::Mode::kSync, kStateUnavailable, /*reads_inputs=*/true,
     &workspace_cli_connector_status_body},
};
// Rows 16 and 17.
inline constexpr command::CommandRow kConnectorRows[] = {
    {"workspace_cli_connector_start", command::Mode::kAsync, kSpawnFailed, /*reads_inputs=*/true,
     &workspace_cli_connector_start_body},
    {"workspace_cli_connector_stop", command::Mode::kAsync, kStopFailed, /*reads_inputs=*/true,
     &workspace_cli_connector_stop_body},
};

}  // namespace workspace_cli
