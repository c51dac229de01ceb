/*
 * Starts the configure and import commands: each body gathers its inputs, refuses with the error
 * of the first that fails, and hands a description of the command to the shared frame, which runs
 * the checks and schedules the blocking work.
 */
#include "workspace_cli/import/commands.h"

#include <memory>
#include <utility>

#include "command/inputs.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/import/configure.h"
#include "workspace_cli/import/import.h"

namespace workspace_cli {

command::CommandFuture workspace_cli_configure_body(const command::ArgRun<"draft">& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  // Reads the draft; validate_configure_draft judges it later, in the frame, once the origin check
  // has passed.
  auto draft = arg_configure_draft(run.command(), run.key<"draft">(), run.call().payload);
  if (!draft.ok()) return command::refuse(draft.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(run.call());
  return run_workspace_frame(std::move(inputs).value(), configure_command(std::move(dialogs), std::move(draft).value()));
}

command::CommandFuture workspace_cli_import_body(const command::CommandRun& run) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(run.call());
  return run_workspace_frame(std::move(inputs).value(), import_command(std::move(dialogs)));
}

}  // namespace workspace_cli
