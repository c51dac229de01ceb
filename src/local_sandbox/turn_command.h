#pragma once
// local_sandbox_turn as the command table runs it: reads the state object
// and the turn, tests the turn, copies the stored secret and hands the
// delivery to the blocking pool. The body runs on a worker thread.

#include "command/command_task.h"
#include "local_sandbox/delivery.h"

namespace local_sandbox {

inline constexpr std::string_view kSandboxNotStarted = "sandbox_not_started";

// Reads state, turn; answers the reply ({"content","steps"}), the reader's
// argument text, "invalid_turn", "state_unavailable", "sandbox_not_started"
// or the delivery's code.
command::CommandFuture local_sandbox_turn_body(const command::CommandRun& run);

// The same with the given delivery options.
command::CommandFuture turn_future(const command::CommandRun& run, const DeliveryOptions& options);

}  // namespace local_sandbox
