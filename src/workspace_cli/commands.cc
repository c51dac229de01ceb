/*
 * Answers two workspace commands in two ways: availability is worked out before the body returns,
 * while status only builds its command here and hands it, with the inputs already read, to the
 * shared frame.
 */
#include "workspace_cli/commands.h"

#include <utility>

#include "workspace_cli/commands_sync.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

command::CommandFuture workspace_cli_availability_body(const command::CommandRun& run) {
  return run_workspace_sync<CliAvailability>(
      run, [](const platform::WebviewRef& w, const WorkspaceCli& cli) { return workspace_cli_availability(w, cli); },
      write_availability_json);
}

WorkspaceCommand<> status_command(const RunTiming& timing) {
  WorkspaceCommand<> c;
  c.guard_in_task = false;
  // The timing is captured by value, because the default argument is a temporary that may be gone
  // when the work runs.
  c.work = [timing](FrameHandoff handoff, NoArgs) {
    // The status read shows no dialog: the window goes at once.
    handoff.window.reset();
    return workspace_status_result(status_blocking(handoff.cli, timing));
  };
  return c;
}

command::CommandFuture workspace_cli_status_body(const command::CommandRun& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  return run_workspace_frame(std::move(inputs).value(), status_command());
}

}  // namespace workspace_cli
