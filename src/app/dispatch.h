#pragma once
// The command handler: exact matching of the client's command names in the
// command table, and the hand-over of a call to its row's body. Main thread
// only.

#include "app/command_table.h"
#include "platform/invoke.h"

namespace app {

// Takes one call: true when the name is one of the client's commands that
// this build runs (the call is then answered exactly once), false for any
// other name (the call is released unanswered). A body that did not read
// as JSON is answered by the first JSON argument a command reads
// (platform::Payload); a command that reads none runs as with {}.
bool dispatch_command(platform::InvokeRequest request);

}  // namespace app
