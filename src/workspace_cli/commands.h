#pragma once
// The workspace commands' bodies as the command table runs them.

#include "platform/invoke.h"

namespace workspace_cli {

// The two synchronous reporting commands: each reads the calling window,
// then the managed WorkspaceCli, releases the window and answers once. Main
// thread.
void workspace_cli_availability_body(const platform::InvokeRequest& request);
void workspace_cli_connector_status_body(const platform::InvokeRequest& request);

}  // namespace workspace_cli
