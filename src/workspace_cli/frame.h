#pragma once
// The shared frame of the asynchronous workspace commands. A command's body
// reads its inputs (read_frame_inputs, then its own JSON arguments through
// the command layer's readers) and hands its particulars, with the arguments
// as read, to run_workspace_frame, which runs, in this order and without
// suspending:
//   the caller's origin check ("workspace_cli_origin_denied"),
//   the command's checks that need nothing of WorkspaceCli,
//   the command's own copy of WorkspaceCli,
//   the command's checks on that copy,
//   the busy flag ("workspace_cli_busy"; not for a command whose blocking
//   work takes it itself),
// and then gives the blocking work, which owns the window, the copy, the
// guard and the checked arguments, to the blocking pool. The checks take the
// arguments by const reference; the work takes them by value. An exception
// leaving the blocking work is the task's to answer (the command's abnormal
// end, command_task.h); the guard and the copy are released with it. A
// failure before the hand-off leaves the busy flag untouched.
//
// Any worker thread of the run time; the blocking work runs on the blocking
// pool.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "command/command_task.h"
#include "config/build_settings.h"
#include "platform/runtime.h"
#include "platform/dialogs.h"
#include "platform/webview_ref.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/origin.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// The inputs every workspace command reads first, in this order.
struct FrameInputs {
  std::shared_ptr<platform::WebviewRef> window;  // the calling window
  std::shared_ptr<WorkspaceCli> cli;             // the registered state object
};

// The calling window, then the registered WorkspaceCli. Error: the page's
// text of the first input that cannot be produced ("current webview is not
// a WebviewWindow", "state not managed for field `state` on command ...").
base::Result<FrameInputs> read_frame_inputs(const command::CommandRun& run);

// What the blocking work of a command receives; it owns all of it and
// releases it when it ends, on every path.
struct FrameHandoff {
  std::shared_ptr<platform::WebviewRef> window;  // parent of its dialogs
  WorkspaceCli cli;                              // the command's own copy
  std::shared_ptr<BusyGuard> guard;              // nullptr when the work takes the flag itself
};

// Who asks in the dialogs of a command's blocking work: the registered
// dialog service and the calling window, taken from the hand-off.
ConsentCaller caller_of(const std::shared_ptr<platform::DialogService>& dialogs, FrameHandoff& handoff);

// The arguments of a command that reads no JSON argument.
struct NoArgs {};

// The particulars of one workspace command whose JSON arguments read as
// `Args`. A check may make something of what it checked and hand that on in
// place of what it was given: `Checked` is what the checks before the copy
// answer (init's trimmed name), `Ready` what the checks on the copy answer
// (link's command line, built once). void, the default, for checks that only
// pass or fail; what they were given then goes on as it is.
template <class Args = NoArgs, class Checked = void, class Ready = void>
struct WorkspaceCommand {
  // What the checks on the copy are given.
  using CheckedArgs = std::conditional_t<std::is_void_v<Checked>, Args, Checked>;
  // What the blocking work is given.
  using WorkArgs = std::conditional_t<std::is_void_v<Ready>, CheckedArgs, Ready>;

  Args args;
  // Checks after the origin check that need nothing of WorkspaceCli
  // (a name, capabilities, a draft, an approval id); its code is answered.
  // Required when Checked is not void.
  platform::OnceFunction<base::Result<Checked>(const Args&)> checks_before_copy;
  // Checks on the copy before the busy flag (a program path, a folder, an
  // id and token); its code is answered and the copy released. Required
  // when Ready is not void.
  platform::OnceFunction<base::Result<Ready>(const WorkspaceCli&, const CheckedArgs&)> checks_on_copy;
  // False only for workspace_cli_status, whose blocking work takes the flag
  // as its first step.
  bool guard_in_task = true;
  // The blocking work. Its result is the command's answer: a code (passed
  // on unchanged) or a value with its writer.
  platform::OnceFunction<command::CommandResult(FrameHandoff, WorkArgs)> work;
};

namespace frame_detail {

// What a check hands on: the value it answers, or, for a check that only
// passes (or none), `value` itself.
template <class Out, class In, class Check, class... Copy>
base::Result<std::conditional_t<std::is_void_v<Out>, In, Out>> pass_check(Check& check, In value,
                                                                          const Copy&... copy) {
  if constexpr (std::is_void_v<Out>) {
    if (check) TRY_VOID(check(copy..., value));
    base::Result<In> passed(std::move(value));
    return passed;
  } else {
    if (!check) throw std::logic_error("workspace command without the check that makes its arguments");
    return check(copy..., value);
  }
}

}  // namespace frame_detail

// Runs the frame for `command` with `inputs`. Answers at once (a code) or
// with the blocking work to run.
template <class Args, class Checked, class Ready>
command::CommandFuture run_workspace_frame(FrameInputs inputs, WorkspaceCommand<Args, Checked, Ready> command,
                                           std::string_view hosted_host = config::build::kHostedHost) {
  if (auto origin = check_caller_origin(*inputs.window, hosted_host); !origin.ok()) {
    return command::refuse(origin.error());
  }
  auto checked = frame_detail::pass_check<Checked>(command.checks_before_copy, std::move(command.args));
  if (!checked.ok()) return command::refuse(checked.error());
  FrameHandoff handoff;
  handoff.cli = workspace_cli_copy(*inputs.cli);
  auto ready = frame_detail::pass_check<Ready>(command.checks_on_copy, std::move(checked).value(), handoff.cli);
  if (!ready.ok()) return command::refuse(ready.error());
  if (command.guard_in_task) {
    auto guard = acquire_busy_guard(handoff.cli.busy);
    if (!guard.ok()) return command::refuse(guard.error());
    handoff.guard = std::move(guard).value();
  }
  handoff.window = std::move(inputs.window);

  // The work owns the hand-off and the arguments from here; whatever way it
  // ends, the window, the copy and the guard go with it.
  return command::CommandFuture::block(
      [work = std::move(command.work), handoff = std::move(handoff),
       args = std::move(ready).value()]() mutable -> command::CommandResult {
        return work(std::move(handoff), std::move(args));
      });
}

// A status or its code as a command's result; the status is written by
// write_workspace_status_json.
command::CommandResult workspace_status_result(base::Result<WorkspaceStatus> status);

}  // namespace workspace_cli
