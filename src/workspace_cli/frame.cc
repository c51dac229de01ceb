#include "workspace_cli/frame.h"

#include <utility>

#include "command/inputs.h"
#include "workspace_cli/origin.h"

namespace workspace_cli {

base::Result<FrameInputs> read_frame_inputs(const command::CommandRun& run) {
  const platform::InvokeMessage* message = run.message();
  if (message == nullptr) return base::err(command::state_not_managed_error("state", run.command()));
  FrameInputs inputs;
  TRY(inputs.window, command::invoke_arg_webview_window(*message));
  TRY(inputs.cli, command::invoke_arg_state<WorkspaceCli>(run.command(), "state", *message));
  return inputs;
}

command::CommandFuture run_workspace_frame(FrameInputs inputs, WorkspaceCommand command,
                                           std::string_view hosted_host) {
  using command::CommandFuture;
  using command::CommandResult;
  const auto refuse = [](const std::string& code) { return CommandFuture::ready(CommandResult::failure(code)); };

  if (auto origin = check_caller_origin(*inputs.window, hosted_host); !origin.ok()) return refuse(origin.error());
  if (command.checks_before_copy) {
    if (auto checked = command.checks_before_copy(); !checked.ok()) return refuse(checked.error());
  }
  FrameHandoff handoff;
  handoff.cli = workspace_cli_copy(*inputs.cli);
  if (command.checks_on_copy) {
    if (auto checked = command.checks_on_copy(handoff.cli); !checked.ok()) return refuse(checked.error());
  }
  if (command.guard_in_task) {
    auto guard = acquire_busy_guard(handoff.cli.busy);
    if (!guard.ok()) return refuse(guard.error());
    handoff.guard = std::move(guard).value();
  }
  handoff.window = std::move(inputs.window);

  return CommandFuture::block(
      [work = std::move(command.work), handoff = std::move(handoff),
       code = std::string(command.abnormal_end_code)]() mutable -> CommandResult {
        try {
          // The work owns the hand-off from here; whatever way it ends, the
          // window, the copy and the guard go with it.
          return work(std::move(handoff));
        } catch (...) {
          return CommandResult::failure(code);
        }
      });
}

command::CommandResult workspace_status_result(base::Result<WorkspaceStatus> status) {
  if (!status.ok()) return command::CommandResult::failure(status.error());
  return command::CommandResult::value(std::move(status).value(), [](base::JsonWriter& w, const WorkspaceStatus& s) {
    write_workspace_status_json(w, s);
  });
}

}  // namespace workspace_cli
