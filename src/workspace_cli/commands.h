#pragma once
// The asynchronous workspace commands' bodies, one row each in the command
// table. Each reads its inputs and hands its particulars to the shared frame
// (frame.h).
//
// Worker threads of the run time.

#include "command/command_task.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// The particulars of workspace_cli_status: no check in the task, the busy
// flag taken by its blocking work (status_blocking), the answer the status
// JSON, "workspace_cli_status_failed" on an abnormal end.
WorkspaceCommand status_command(const RunTiming& timing = {});

command::CommandFuture workspace_cli_status_body(const command::CommandRun& run);

}  // namespace workspace_cli
