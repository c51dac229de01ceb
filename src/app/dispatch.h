#pragma once
// The command handler: exact matching of the client's command names in the
// command table, and the hand-over of a call to its row's body. Main thread
// only.

#include <cstddef>
#include <optional>
#include <string_view>

#include "app/command_table.h"
#include "platform/invoke.h"

namespace app {

// Takes one call: true when the name is one of the client's commands that
// this build runs (the call is then answered exactly once), false for any
// other name (the call is released unanswered). A body that did not read
// as JSON is answered by the first JSON argument a command reads
// (platform::Payload); a command that reads none runs as with {}.
bool dispatch_command(platform::InvokeRequest request);

// The synchronous commands' direct road, which the bridge asks before it
// builds anything for a call: the row of `name` when it is a synchronous
// command this build runs, else nullopt (the call then goes to
// dispatch_command).
std::optional<std::size_t> find_sync_command(std::string_view name);
// Runs the synchronous row `row` (from find_sync_command) with `message`,
// which the caller keeps, and gives its one answer at once, as
// dispatch_command would answer the call.
platform::InvokeAnswer answer_sync_command(std::size_t row, const platform::InvokeMessage& message);

}  // namespace app
