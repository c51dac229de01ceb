#pragma once
// The bodies of workspace_cli_init, workspace_cli_link, workspace_cli_unlink
// and workspace_cli_allow, one row each in the command table, on the shared
// frame (frame.h). Each reads its inputs in the frame's order (the calling
// window, WorkspaceCli, then its JSON arguments through the command layer's
// readers), then the registered dialog service, and hands its particulars
// to run_workspace_frame.
//
// Worker threads of the run time; the blocking work runs on the blocking pool.

#include <memory>
#include <string>
#include <vector>

#include "command/command_task.h"
#include "platform/dialogs.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// The particulars of each command, with its arguments as read.
//   init:   check_workspace_name (the trimmed name goes on); on the copy the
//           program ("workspace_cli_unavailable") and the folder
//           ("workspace_cli_config_unavailable"); abnormal end
//           "workspace_cli_init_failed".
//   link:   on the copy the program, the folder, then build_operation_command
//           on copies of the id and token, its result dropped
//           ("workspace_cli_invalid_link"); "workspace_cli_link_failed".
//   unlink: no check; "workspace_cli_unlink_failed".
//   allow:  check_capabilities; "workspace_cli_allow_failed".
WorkspaceCommand init_command(std::shared_ptr<platform::DialogService> dialogs, std::string name,
                              const RunTiming& timing = {});
WorkspaceCommand link_command(std::shared_ptr<platform::DialogService> dialogs, std::string id, std::string token,
                              const RunTiming& timing = {});
WorkspaceCommand unlink_command(std::shared_ptr<platform::DialogService> dialogs, const RunTiming& timing = {});
WorkspaceCommand allow_command(std::shared_ptr<platform::DialogService> dialogs,
                               std::vector<std::string> capabilities, const RunTiming& timing = {});

command::CommandFuture workspace_cli_init_body(const command::CommandRun& run);
command::CommandFuture workspace_cli_link_body(const command::CommandRun& run);
command::CommandFuture workspace_cli_unlink_body(const command::CommandRun& run);
command::CommandFuture workspace_cli_allow_body(const command::CommandRun& run);

}  // namespace workspace_cli
