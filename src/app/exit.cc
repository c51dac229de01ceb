#include "app/exit.h"

#include "workspace_cli/workspace_cli.h"

namespace app {

void on_run_event(platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEventKind::kExit) return;
  // Without a registered state (a set-up that never ran) there is no
  // connector to stop.
  auto cli = app.state().get<workspace_cli::WorkspaceCli>();
  if (!cli || !cli->connector) return;
  (void)workspace_cli::connector_stop(*cli->connector);
}

}  // namespace app
