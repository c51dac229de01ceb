#pragma once
// The workspace commands' bodies as the command table runs them.

#include <string>

#include "base/result.h"
#include "command/command_task.h"
#include "command/inputs.h"
#include "command/replies.h"
#include "platform/invoke.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// The frame of a synchronous reporting command: the calling window, then the
// managed WorkspaceCli, `service` on both, the window released, one answer
// (`writer`'s JSON or the error). Main thread.
template <class Value, class Service, class Writer>
void run_workspace_sync(const platform::InvokeRequest& r, Service service, Writer writer) {
  const auto& m = r.message;
  auto answer_error = [&](const std::string& error) {
    platform::invoke_return_result(r.resolver, command::invoke_error_from_string(error));
  };
  auto window = command::invoke_arg_webview_window(m);
  if (!window.ok()) return answer_error(window.error());
  auto state = command::invoke_arg_state<WorkspaceCli>(m.command, "state", m);
  if (!state.ok()) return answer_error(state.error());
  base::Result<Value> result = service(**window, **state);
  window.value().reset();
  command::invoke_respond_json<Value>(r.resolver, result,
                                      [&](const Value& v) -> base::Result<std::string> { return writer(v); });
}

// workspace_cli_availability, on run_workspace_sync.
void workspace_cli_availability_body(const platform::InvokeRequest& request);

// The particulars of workspace_cli_status: no check in the task, the busy
// flag taken by its blocking work (status_blocking), the answer the status
// JSON, "workspace_cli_status_failed" on an abnormal end.
WorkspaceCommand status_command(const RunTiming& timing = {});

// The asynchronous bodies: the inputs, then the shared frame. Worker
// threads of the run time.
command::CommandFuture workspace_cli_status_body(const command::CommandRun& run);

}  // namespace workspace_cli
