#include "app/exit.h"

#include "workspace_cli/workspace_cli.h"

namespace app {

void on_run_event(platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEventKind::kExit) return;
  // Without a registered state (a set-up that never ran) there is no
  // connector to stop.
  auto cli = app.state().get<workspace_cli::WorkspaceCli>();
  if (!cli || !cli->connector) return;
  // One 5 s bound for the process lock (a stop command may hold it) and the
  // wait; past it the exit goes on and the guard's lifeline ends the
  // connector with the client.
  (void)workspace_cli::connector_stop_within(*cli->connector, std::chrono::milliseconds(5000));
}

}  // namespace app
