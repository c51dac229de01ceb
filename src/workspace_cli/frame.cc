/*
 * Holds the untemplated ends of the command frame: reading the shared inputs before it runs, and
 * building the dialog caller and the command's answer for the blocking work.
 */
#include "workspace_cli/frame.h"

#include <utility>

#include "command/inputs.h"

namespace workspace_cli {

base::Result<FrameInputs> read_frame_inputs(const command::CommandRun& run) {
  FrameInputs inputs;
  TRY(inputs.window, command::invoke_arg_webview_window(run.call()));
  TRY(inputs.cli, command::invoke_arg_state<WorkspaceCli>(run, "state"));
  return inputs;
}

ConsentCaller caller_of(const std::shared_ptr<platform::DialogService>& dialogs, FrameHandoff& handoff) {
  ConsentCaller caller;
  caller.dialogs = dialogs;
  // Moves the window out, so the hand-off holds none afterwards; its copy and guard stay.
  caller.window = std::move(handoff.window);
  return caller;
}

command::CommandResult workspace_status_result(base::Result<WorkspaceStatus> status) {
  if (!status.ok()) return command::CommandResult::failure(status.error());
  return command::CommandResult::value(std::move(status).value(), [](base::JsonWriter& w, const WorkspaceStatus& s) {
    write_workspace_status_json(w, s);
  });
}

}  // namespace workspace_cli
