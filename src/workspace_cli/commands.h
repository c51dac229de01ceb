#pragma once
// The workspace commands' bodies of this folder as the command table runs
// them, workspace_cli_availability and workspace_cli_status, their rows in
// the command table, and the frame of the synchronous reporting commands.

#include <string>

#include "base/result.h"
#include "command/command_row.h"
#include "command/command_task.h"
#include "platform/invoke.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// The frame of a synchronous reporting command: the calling window, then the
// managed WorkspaceCli, `service` on both, the window released, one answer
// (`writer`'s JSON or the error), ready when it returns. Main thread.
template <class Value, class Service, class Writer>
command::CommandFuture run_workspace_sync(const command::CommandRun& run, Service service, Writer writer) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  base::Result<Value> result = service(*inputs->window, *inputs->cli);
  inputs->window.reset();
  return command::CommandFuture::ready(command::CommandResult::from(std::move(result), writer));
}

// workspace_cli_availability, on run_workspace_sync.
command::CommandFuture workspace_cli_availability_body(const command::CommandRun& run);

// The particulars of workspace_cli_status: no check in the task, the busy
// flag taken by its blocking work (status_blocking), the answer the status
// JSON.
WorkspaceCommand<> status_command(const RunTiming& timing = {});

// The asynchronous bodies: the inputs, then the shared frame. Worker
// threads of the run time.
command::CommandFuture workspace_cli_status_body(const command::CommandRun& run);

// Row 5 of the command table. A synchronous row: a body that fails
// abnormally answers the state code.
inline constexpr command::CommandRow kAvailabilityRows[] = {
    {"workspace_cli_availability", command::Mode::kSync, kStateUnavailable, /*reads_inputs=*/true,
     &workspace_cli_availability_body},
};
// Row 7.
inline constexpr command::CommandRow kStatusRows[] = {
    {"workspace_cli_status", command::Mode::kAsync, kStatusFailed, /*reads_inputs=*/true, &workspace_cli_status_body},
};

}  // namespace workspace_cli
