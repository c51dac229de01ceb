#pragma once
// The client's run-event callback. Main thread.

#include "platform/plugin.h"

namespace app {

// Acts on the exit event only: stops the connector of the registered
// workspace CLI state (at most 5 s) and drops the outcome. Every other event
// is ignored; the client never prevents an exit.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace app
