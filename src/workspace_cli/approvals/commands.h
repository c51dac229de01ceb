#pragma once
// The two approval commands on the shared frame: workspace_cli_approvals
// lists the pending host operations, workspace_cli_review_approval shows one
// to the user and passes the decision on. Neither checks the connector:
// approvals arrive while it runs. Their rows in the command table.
//
// Worker threads of the run time; the blocking work runs on the blocking pool.

#include <memory>
#include <string>
#include <string_view>

#include "command/command_row.h"
#include "command/command_task.h"
#include "platform/dialogs.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// The particulars of workspace_cli_approvals: no check of its own, the
// summaries' JSON as the answer.
WorkspaceCommand<> approvals_command(const RunTiming& timing = {});

// The particulars of workspace_cli_review_approval for the approval's id:
// is_approval_id before the copy and the busy flag
// ("workspace_cli_invalid_approval"), the review through `dialogs`,
// {"responded":true} as the answer.
WorkspaceCommand<std::string> review_approval_command(std::string id,
                                                      std::shared_ptr<platform::DialogService> dialogs,
                                                      const RunTiming& timing = {});

command::CommandFuture workspace_cli_approvals_body(const command::CommandRun& run);
// Reads the window, the state and its row's text argument; the dialog
// service is the registered one.
command::CommandFuture workspace_cli_review_approval_body(const command::ArgRun<"id">& run);

// Rows 14 and 15 of the command table.
inline constexpr command::CommandRow kApprovalRows[] = {
    {"workspace_cli_approvals", command::Mode::kAsync, kApprovalsUnavailable, /*reads_inputs=*/true,
     &workspace_cli_approvals_body},
    {"workspace_cli_review_approval", command::Mode::kAsync, kApprovalFailed, /*reads_inputs=*/true,
     command::arg_body<&workspace_cli_review_approval_body>},
};

}  // namespace workspace_cli
