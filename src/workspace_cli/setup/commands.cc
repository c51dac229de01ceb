/*
 * Turns the four consent commands into runs of the shared workspace frame. Each body function
 * gives run_consent_command a reader for its arguments and a builder, and the builder calls the
 * matching *_command function to fill a WorkspaceCommand with arguments, checks and blocking work.
 * The work closure makes a ConsentCaller from the frame's handoff, then moves the client, the
 * guard and the checked arguments into one *_with_consent flow, whose result becomes the command's
 * answer.
 */
#include "workspace_cli/setup/commands.h"

#include <utility>

#include "command/inputs.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/setup/flows.h"

namespace workspace_cli {
namespace {

// The frame inputs, the command's own arguments (`read_args` of the run; an
// error text of the command layer), then the dialog service.
template <class Run, class ReadArgs, class Build>
command::CommandFuture run_consent_command(const Run& run, ReadArgs read_args, Build build) {
  // Reading stops at the first failure, so with several bad inputs the caller gets the error of
  // the earliest one, and the argument reader does not run after a bad frame input.
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return command::refuse(inputs.error());
  auto args = read_args(run);
  if (!args.ok()) return command::refuse(args.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(run.call());
  return run_workspace_frame(std::move(inputs).value(), build(std::move(dialogs), std::move(args).value()));
}

}  // namespace

WorkspaceCommand<std::string, std::string> init_command(std::shared_ptr<platform::DialogService> dialogs,
                                                        std::string name, const RunTiming& timing) {
  WorkspaceCommand<std::string, std::string> c;
  c.args = std::move(name);
  c.checks_before_copy = [](const std::string& given) { return check_workspace_name(given); };
  // init_with_consent repeats this check, because it dereferences both optionals itself.
  c.checks_on_copy = [](const WorkspaceCli& cli, const std::string&) { return require_program(cli); };
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, std::string trimmed) {
    // The caller is made while the handoff is still whole; the call below moves the client and the
    // guard out of it.
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(init_with_consent(std::move(caller), std::move(handoff.cli), std::move(trimmed),
                                                     std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand<LinkArgs, void, CheckedLink> link_command(std::shared_ptr<platform::DialogService> dialogs,
                                                           LinkArgs args, const RunTiming& timing) {
  WorkspaceCommand<LinkArgs, void, CheckedLink> c;
  c.args = std::move(args);
  c.checks_on_copy = [](const WorkspaceCli& cli, const LinkArgs& given) -> base::Result<CheckedLink> {
    // Has to come first: the next step dereferences the program and the folder, which may both be
    // absent.
    TRY_VOID(require_program(cli));
    // An id or token that the builder refuses ends the command here, before the work starts and a
    // dialog is shown.
    TRY(PreparedOperation built,
        build_operation_command(*cli.executable, *cli.config_dir, operation::Link{given.id, given.token}));
    return CheckedLink{given.id, std::move(built)};
  };
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, CheckedLink link) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    // The id moved here feeds the consent text only. The one that takes effect is already inside
    // link.operation, and both come from the same `given`.
    return workspace_status_result(link_with_consent(std::move(caller), std::move(handoff.cli), std::move(link.id),
                                                     std::move(link.operation), std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand<> unlink_command(std::shared_ptr<platform::DialogService> dialogs, const RunTiming& timing) {
  WorkspaceCommand<> c;
  // With no checks set, a missing program or folder is refused inside the flow, when
  // workspace_status calls require_program before the dialog.
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, NoArgs) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(
        unlink_with_consent(std::move(caller), std::move(handoff.cli), std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand<std::vector<std::string>> allow_command(std::shared_ptr<platform::DialogService> dialogs,
                                                         std::vector<std::string> capabilities,
                                                         const RunTiming& timing) {
  WorkspaceCommand<std::vector<std::string>> c;
  c.args = std::move(capabilities);
  c.checks_before_copy = check_capabilities;
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, std::vector<std::string> checked) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(allow_with_consent(std::move(caller), std::move(handoff.cli),
                                                      std::move(checked), std::move(handoff.guard), timing));
  };
  return c;
}

command::CommandFuture workspace_cli_init_body(const command::ArgRun<"name">& run) {
  // No timing is passed on, so a command started through its row runs with the default RunTiming.
  return run_consent_command(
      run, [](const auto& r) { return command::invoke_arg_string<"name">(r); },
      [](std::shared_ptr<platform::DialogService> dialogs, std::string name) {
        return init_command(std::move(dialogs), std::move(name));
      });
}

command::CommandFuture workspace_cli_link_body(const command::ArgRun<"id", "token">& run) {
  return run_consent_command(
      run,
      [](const auto& r) -> base::Result<LinkArgs> {
        TRY(auto texts, command::invoke_arg_strings(r));
        // `r` is a generic parameter, so the type of `texts` depends on it and take<> needs the
        // `template` keyword to parse.
        return LinkArgs{texts.template take<"id">(), texts.template take<"token">()};
      },
      [](std::shared_ptr<platform::DialogService> dialogs, LinkArgs args) {
        return link_command(std::move(dialogs), std::move(args));
      });
}

command::CommandFuture workspace_cli_unlink_body(const command::CommandRun& run) {
  // run_consent_command needs a reader that returns a Result. A command without arguments gives it
  // a constant success, and the builder ignores the bool.
  return run_consent_command(
      run, [](const command::CommandRun&) -> base::Result<bool> { return true; },
      [](std::shared_ptr<platform::DialogService> dialogs, bool) { return unlink_command(std::move(dialogs)); });
}

command::CommandFuture workspace_cli_allow_body(const command::ArgRun<"capabilities">& run) {
  return run_consent_command(
      run, [](const auto& r) { return command::invoke_arg_string_list<"capabilities">(r); },
      [](std::shared_ptr<platform::DialogService> dialogs, std::vector<std::string> capabilities) {
        return allow_command(std::move(dialogs), std::move(capabilities));
      });
}

}  // namespace workspace_cli
