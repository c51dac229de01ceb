#include "workspace_cli/import/commands.h"

#include <memory>
#include <string>
#include <utility>

#include "command/inputs.h"
#include "command/replies.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/import/configure.h"
#include "workspace_cli/import/import.h"

namespace workspace_cli {

command::CommandFuture workspace_cli_configure_body(const command::CommandRun& run) {
  const auto refuse = [](const std::string& error) {
    return command::CommandFuture::ready(command::CommandResult::answer(command::invoke_error_from_string(error)));
  };
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return refuse(inputs.error());
  auto draft = arg_configure_draft(run.command(), "draft", command::args_of(*run.message()));
  if (!draft.ok()) return refuse(draft.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(*run.message());
  return run_workspace_frame(std::move(inputs).value(), configure_command(std::move(dialogs), std::move(draft).value()));
}

command::CommandFuture workspace_cli_import_body(const command::CommandRun& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) {
    return command::CommandFuture::ready(
        command::CommandResult::answer(command::invoke_error_from_string(inputs.error())));
  }
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(*run.message());
  return run_workspace_frame(std::move(inputs).value(), import_command(std::move(dialogs)));
}

}  // namespace workspace_cli
