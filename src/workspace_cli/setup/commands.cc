#include "workspace_cli/setup/commands.h"

#include <utility>

#include "command/inputs.h"
#include "command/replies.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/operations.h"

namespace workspace_cli {
namespace {

base::Result<void> require_program(const WorkspaceCli& cli) {
  if (!cli.executable) return base::err(kUnavailable);
  if (!cli.config_dir) return base::err(kConfigUnavailable);
  return base::ok();
}

ConsentCaller caller_of(const std::shared_ptr<platform::DialogService>& dialogs, FrameHandoff& handoff) {
  ConsentCaller caller;
  caller.dialogs = dialogs;
  caller.window = std::move(handoff.window);
  return caller;
}

command::CommandFuture refuse_input(const std::string& error) {
  return command::CommandFuture::ready(command::CommandResult::answer(command::invoke_error_from_string(error)));
}

// The frame inputs, the command's own arguments (read by `read_args`, which
// answers an error text of the command layer), then the dialog service.
template <class ReadArgs, class Build>
command::CommandFuture run_consent_command(const command::CommandRun& run, ReadArgs read_args, Build build) {
  auto inputs = read_frame_inputs(run);
  if (!inputs.ok()) return refuse_input(inputs.error());
  auto args = read_args(*run.message());
  if (!args.ok()) return refuse_input(args.error());
  std::shared_ptr<platform::DialogService> dialogs = registered_dialog_service(*run.message());
  return run_workspace_frame(std::move(inputs).value(), build(std::move(dialogs), std::move(args).value()));
}

}  // namespace

WorkspaceCommand init_command(std::shared_ptr<platform::DialogService> dialogs, std::string name,
                              const RunTiming& timing) {
  auto trimmed = std::make_shared<std::string>();
  WorkspaceCommand c;
  c.name = "workspace_cli_init";
  c.abnormal_end_code = kInitFailed;
  c.checks_before_copy = [name = std::move(name), trimmed]() -> base::Result<void> {
    TRY(*trimmed, check_workspace_name(name));
    return base::ok();
  };
  c.checks_on_copy = require_program;
  c.work = [dialogs = std::move(dialogs), trimmed, timing](FrameHandoff handoff) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(init_with_consent(std::move(caller), std::move(handoff.cli),
                                                     std::move(*trimmed), std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand link_command(std::shared_ptr<platform::DialogService> dialogs, std::string id, std::string token,
                              const RunTiming& timing) {
  auto values = std::make_shared<operation::Link>(operation::Link{std::move(id), std::move(token)});
  WorkspaceCommand c;
  c.name = "workspace_cli_link";
  c.abnormal_end_code = kLinkFailed;
  c.checks_on_copy = [values](const WorkspaceCli& cli) -> base::Result<void> {
    TRY_VOID(require_program(cli));
    // Built once on copies and dropped: only whether the id and token pass counts.
    auto early = build_operation_command(*cli.executable, *cli.config_dir, operation::Link{*values});
    if (!early.ok()) return std::move(early).take_error();
    return base::ok();
  };
  c.work = [dialogs = std::move(dialogs), values, timing](FrameHandoff handoff) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(link_with_consent(std::move(caller), std::move(handoff.cli),
                                                     std::move(values->id), std::move(values->token),
                                                     std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand unlink_command(std::shared_ptr<platform::DialogService> dialogs, const RunTiming& timing) {
  WorkspaceCommand c;
  c.name = "workspace_cli_unlink";
  c.abnormal_end_code = kUnlinkFailed;
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(
        unlink_with_consent(std::move(caller), std::move(handoff.cli), std::move(handoff.guard), timing));
  };
  return c;
}

WorkspaceCommand allow_command(std::shared_ptr<platform::DialogService> dialogs,
                               std::vector<std::string> capabilities, const RunTiming& timing) {
  auto list = std::make_shared<std::vector<std::string>>(std::move(capabilities));
  WorkspaceCommand c;
  c.name = "workspace_cli_allow";
  c.abnormal_end_code = kAllowFailed;
  c.checks_before_copy = [list]() { return check_capabilities(*list); };
  c.work = [dialogs = std::move(dialogs), list, timing](FrameHandoff handoff) {
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(allow_with_consent(std::move(caller), std::move(handoff.cli), std::move(*list),
                                                      std::move(handoff.guard), timing));
  };
  return c;
}

command::CommandFuture workspace_cli_init_body(const command::CommandRun& run) {
  return run_consent_command(
      run,
      [&](const platform::InvokeMessage& m) { return command::invoke_arg_string(run.command(), "name", m); },
      [](std::shared_ptr<platform::DialogService> dialogs, std::string name) {
        return init_command(std::move(dialogs), std::move(name));
      });
}

command::CommandFuture workspace_cli_link_body(const command::CommandRun& run) {
  struct Args {
    std::string id;
    std::string token;
  };
  return run_consent_command(
      run,
      [&](const platform::InvokeMessage& m) -> base::Result<Args> {
        TRY(std::string id, command::invoke_arg_string(run.command(), "id", m));
        TRY(std::string token, command::invoke_arg_string(run.command(), "token", m));
        return Args{std::move(id), std::move(token)};
      },
      [](std::shared_ptr<platform::DialogService> dialogs, Args args) {
        return link_command(std::move(dialogs), std::move(args.id), std::move(args.token));
      });
}

command::CommandFuture workspace_cli_unlink_body(const command::CommandRun& run) {
  return run_consent_command(
      run, [](const platform::InvokeMessage&) -> base::Result<bool> { return true; },
      [](std::shared_ptr<platform::DialogService> dialogs, bool) { return unlink_command(std::move(dialogs)); });
}

command::CommandFuture workspace_cli_allow_body(const command::CommandRun& run) {
  return run_consent_command(
      run,
      [&](const platform::InvokeMessage& m) {
        return command::invoke_arg_string_list(run.command(), "capabilities", m);
      },
      [](std::shared_ptr<platform::DialogService> dialogs, std::vector<std::string> capabilities) {
        return allow_command(std::move(dialogs), std::move(capabilities));
      });
}

}  // namespace workspace_cli
