#include "app/setup_hook.h"

#include "base/url.h"
#include "config/app_context.h"
#include "config/origin.h"
#include "kv_store/kv_store.h"
#include "local_sandbox/state.h"
#include "platform/paths.h"
#include "workspace_cli/workspace_cli.h"

namespace app {

std::string start_page_url() { return config::hosted_origin() + "/workspace"; }

base::Result<void> setup_hook(platform::AppHandle& app) {
  const std::string& identifier = app.context().config.identifier;
  platform::StateRegistry& registry = app.state();

  // The store and the workspace CLI each look the folder up themselves, so
  // a failure of one lookup touches only its own subsystem.
  auto store_dir = platform::resolve_app_data_dir(identifier);
  registry.manage(kv_store::store_open(store_dir));
  registry.manage(std::make_shared<local_sandbox::LocalSandboxState>());
  auto cli_dir = platform::resolve_app_data_dir(identifier);
  registry.manage(std::make_shared<workspace_cli::WorkspaceCli>(workspace_cli::workspace_cli_new(cli_dir)));

  auto window = app.find_webview_window(config::kMainWindowLabel);
  auto url = base::url_parse(start_page_url());
  if (window && url) {
    (void)app.webview_navigate(*window, url->serialize());
  }
  return base::ok();
}

}  // namespace app
