#pragma once
// The shared frame of the asynchronous workspace commands. A command's body
// reads its inputs (read_frame_inputs, then its own JSON arguments through
// the command layer's readers) and hands its particulars to
// run_workspace_frame, which runs, in this order and without suspending:
//   the caller's origin check ("workspace_cli_origin_denied"),
//   the command's checks that need nothing of WorkspaceCli,
//   the command's own copy of WorkspaceCli,
//   the command's checks on that copy,
//   the busy flag ("workspace_cli_busy"; not for a command whose blocking
//   work takes it itself),
// and then gives the blocking work, which owns the window, the copy and the
// guard, to the blocking pool. An exception leaving the blocking work answers
// the command's abnormal-end code; the guard and the copy are released with
// it. A failure before the hand-off leaves the busy flag untouched.
//
// Any worker thread of the run time; the blocking work runs on the blocking
// pool.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/command_task.h"
#include "config/build_settings.h"
#include "platform/runtime.h"
#include "platform/webview_ref.h"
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

// The particulars of one workspace command.
struct WorkspaceCommand {
  std::string_view name;               // "workspace_cli_status", ...
  std::string_view abnormal_end_code;  // answered when the blocking work ends abnormally
  // Checks after the origin check that need nothing of WorkspaceCli
  // (a name, capabilities, a draft, an approval id); its code is answered.
  std::function<base::Result<void>()> checks_before_copy;
  // Checks on the copy before the busy flag (a program path, a folder, an
  // id and token); its code is answered and the copy released.
  std::function<base::Result<void>(const WorkspaceCli&)> checks_on_copy;
  // False only for workspace_cli_status, whose blocking work takes the flag
  // as its first step.
  bool guard_in_task = true;
  // The blocking work. Its result is the command's answer: a code (passed
  // on unchanged) or a value with its writer.
  platform::OnceFunction<command::CommandResult(FrameHandoff)> work;
};

// Runs the frame for `command` with `inputs`. Answers at once (a code) or
// with the blocking work to run.
command::CommandFuture run_workspace_frame(FrameInputs inputs, WorkspaceCommand command,
                                           std::string_view hosted_host = config::build::kHostedHost);

// A status or its code as a command's result; the status is written by
// write_workspace_status_json.
command::CommandResult workspace_status_result(base::Result<WorkspaceStatus> status);

}  // namespace workspace_cli
