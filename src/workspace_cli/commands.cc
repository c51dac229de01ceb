#include "workspace_cli/commands.h"

#include <utility>

#include "command/replies.h"

namespace workspace_cli {

WorkspaceCommand status_command(const RunTiming& timing) {
  WorkspaceCommand c;
  c.name = "workspace_cli_status";
  c.abnormal_end_code = kStatusFailed;
  c.guard_in_task = false;
  c.work = [timing](FrameHandoff handoff) {
    // The window is not needed by the status read; it is released at once.
    handoff.window.reset();
    return workspace_status_result(status_blocking(handoff.cli, timing));
  };
  return c;
}

command::CommandFuture workspace_cli_status_body(const command::CommandRun& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) {
    return command::CommandFuture::ready(
        command::CommandResult::answer(command::invoke_error_from_string(inputs.error())));
  }
  return run_workspace_frame(std::move(inputs).value(), status_command());
}

}  // namespace workspace_cli
