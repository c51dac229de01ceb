#pragma once
// The command handler: exact matching of the client's command names in the
// command table, and the hand-over of a call to its row's body. Main thread
// only.

#include "app/command_table.h"
#include "platform/invoke.h"

namespace app {

// Takes one call: true when the name is one of the client's commands that
// this build runs (the call is then answered exactly once), false for any
// other name (the call is released unanswered). A call whose body was not
// JSON is answered its fault by every command that reads its call; the two
// that read nothing (local_sandbox_prepare, local_sandbox_status) run as
// with {}.
bool dispatch_command(platform::InvokeRequest request);

}  // namespace app
