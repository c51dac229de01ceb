/*
 * Joins the page's two approval calls to the code that runs the program. Each body reads the frame
 * inputs, refuses the call at the first error, and hands run_workspace_frame a WorkspaceCommand
 * whose work lambda receives the window, the program and the busy guard in a FrameHandoff. The
 * lambda makes the blocking call and turns its Result into the page's answer.
 */
#include "workspace_cli/approvals/commands.h"

#include <utility>

#include "command/inputs.h"
#include "platform/fatal.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/approvals/runs.h"

namespace workspace_cli {

using command::CommandFuture;
using command::CommandResult;

WorkspaceCommand<> approvals_command(const RunTiming& timing) {
  WorkspaceCommand<> c;
  c.work = [timing](FrameHandoff handoff, NoArgs) {
    // Listing needs no window, so this reference is dropped before the run instead of being held
    // until it ends.
    handoff.window.reset();
    auto summaries = list_approval_summaries(std::move(handoff.cli), std::move(handoff.guard), timing);
    if (!summaries.ok()) return CommandResult::failure(summaries.error());
    return CommandResult::text(approval_summaries_answer(std::move(summaries).value()));
  };
  return c;
}

WorkspaceCommand<std::string> review_approval_command(std::string id,
                                                      std::shared_ptr<platform::DialogService> dialogs,
                                                      const RunTiming& timing) {
  WorkspaceCommand<std::string> c;
  c.args = std::move(id);
  c.checks_before_copy = [](const std::string& approval_id) -> base::Result<void> {
    if (!is_approval_id(approval_id)) return base::err(kInvalidApproval);
    return base::ok();
  };
  // The lambda shares ownership of `dialogs`, which keeps the service alive until the work has
  // run. It is dereferenced without a null test, so callers must pass a service.
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, std::string approval_id) {
    auto response = workspace_cli_review_approval_blocking(std::move(handoff.window), std::move(handoff.cli),
                                                           std::move(approval_id), std::move(handoff.guard), *dialogs,
                                                           timing);
    // A success can only read {"responded":true}, since read_approval_response turns every other
    // answer into an error.
    return CommandResult::from(std::move(response), write_approval_response_json);
  };
  return c;
}

CommandFuture workspace_cli_approvals_body(const command::CommandRun& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  return run_workspace_frame(std::move(inputs).value(), approvals_command());
}

CommandFuture workspace_cli_review_approval_body(const command::ArgRun<"id">& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  // Read after the frame inputs, so when both are bad the caller gets the inputs' error.
  auto id = command::invoke_arg_string<"id">(run);
  if (!id.ok()) return command::refuse(id.error());
  // The dialog service is registered at start-up with the dialog plug-in's
  // own instance; without it no review can be shown.
  auto dialogs = run.call().state ? run.call().state->get<platform::DialogService>() : nullptr;
  if (!dialogs) platform::fatal_error("workspace_cli_review_approval", "no dialog service is registered");
  return run_workspace_frame(std::move(inputs).value(), review_approval_command(std::move(id).value(), dialogs));
}

}  // namespace workspace_cli
