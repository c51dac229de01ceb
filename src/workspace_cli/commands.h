#pragma once
// The workspace commands' bodies as the command table runs them.

#include "command/command_task.h"
#include "platform/invoke.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// The two synchronous reporting commands: each reads the calling window,
// then the managed WorkspaceCli, releases the window and answers once. Main
// thread.
void workspace_cli_availability_body(const platform::InvokeRequest& request);
void workspace_cli_connector_status_body(const platform::InvokeRequest& request);

// The particulars of workspace_cli_status: no check in the task, the busy
// flag taken by its blocking work (status_blocking), the answer the status
// JSON, "workspace_cli_status_failed" on an abnormal end.
WorkspaceCommand status_command(const RunTiming& timing = {});

// The asynchronous bodies: the inputs, then the shared frame. Worker
// threads of the run time.
command::CommandFuture workspace_cli_status_body(const command::CommandRun& run);

}  // namespace workspace_cli
