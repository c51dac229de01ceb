#pragma once
// The bodies of workspace_cli_init, workspace_cli_link, workspace_cli_unlink
// and workspace_cli_allow, one row each in the command table (their rows
// are here, beside them), on the shared
// frame (frame.h). Each reads its inputs in the frame's order (the calling
// window, WorkspaceCli, then its JSON arguments through the command layer's
// readers), then the registered dialog service, and hands its particulars
// to run_workspace_frame.
//
// Worker threads of the run time; the blocking work runs on the blocking pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_row.h"
#include "command/command_task.h"
#include "platform/dialogs.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// The arguments of workspace_cli_link, and what its checks on the copy make
// of them: the link's command line, built once from copies of the id and the
// token and run by the blocking work, and the id its consent shows.
struct LinkArgs {
  std::string id;
  std::string token;
};
struct CheckedLink {
  std::string id;
  PreparedOperation operation;
};

// The particulars of each command, with its arguments as read.
//   init:   check_workspace_name (the trimmed name goes on); on the copy the
//           program ("workspace_cli_unavailable") and the folder
//           ("workspace_cli_config_unavailable").
//   link:   on the copy the program, the folder, then build_operation_command
//           on copies of the id and token ("workspace_cli_invalid_link"),
//           whose command line the blocking work runs.
//   unlink: no check.
//   allow:  check_capabilities.
WorkspaceCommand<std::string, std::string> init_command(std::shared_ptr<platform::DialogService> dialogs,
                                                        std::string name, const RunTiming& timing = {});
WorkspaceCommand<LinkArgs, void, CheckedLink> link_command(std::shared_ptr<platform::DialogService> dialogs,
                                                           LinkArgs args, const RunTiming& timing = {});
WorkspaceCommand<> unlink_command(std::shared_ptr<platform::DialogService> dialogs, const RunTiming& timing = {});
WorkspaceCommand<std::vector<std::string>> allow_command(std::shared_ptr<platform::DialogService> dialogs,
                                                         std::vector<std::string> capabilities,
                                                         const RunTiming& timing = {});

command::CommandFuture workspace_cli_init_body(const command::ArgRun<"name">& run);
command::CommandFuture workspace_cli_link_body(const command::ArgRun<"id", "token">& run);
command::CommandFuture workspace_cli_unlink_body(const command::CommandRun& run);
command::CommandFuture workspace_cli_allow_body(const command::ArgRun<"capabilities">& run);

// Rows 8-10 of the command table.
inline constexpr command::CommandRow kSetupRows[] = {
    {"workspace_cli_init", command::Mode::kAsync, kInitFailed, /*reads_inputs=*/true,
     command::arg_body<&workspace_cli_init_body>},
    {"workspace_cli_link", command::Mode::kAsync, kLinkFailed, /*reads_inputs=*/true,
     command::arg_body<&workspace_cli_link_body>},
    {"workspace_cli_unlink", command::Mode::kAsync, kUnlinkFailed, /*reads_inputs=*/true, &workspace_cli_unlink_body},
};
// Row 12.
inline constexpr command::CommandRow kAllowRows[] = {
    {"workspace_cli_allow", command::Mode::kAsync, kAllowFailed, /*reads_inputs=*/true,
     command::arg_body<&workspace_cli_allow_body>},
};

}  // namespace workspace_cli
