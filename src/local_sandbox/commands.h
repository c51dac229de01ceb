#pragma once
// The sandbox's page commands and their rows in the command table. Each
// body reads its inputs in order, runs its checks, and hands its one blocking
// step to the blocking pool; local_sandbox_turn copies the stored secret for
// the delivery. Bodies run on a worker thread.

#include <string_view>

#include "command/command_row.h"
#include "command/command_task.h"
#include "local_sandbox/delivery.h"
#include "local_sandbox/status_slot.h"
#include "local_sandbox/steps.h"

namespace local_sandbox {

inline constexpr std::string_view kSandboxNotStarted = "sandbox_not_started";

// Reads nothing; answers null or the code of the image preparation.
command::CommandFuture local_sandbox_prepare_body(const command::CommandRun& run);
// Reads nothing; answers `SandboxStatus`, shared with a probe in flight.
command::CommandFuture local_sandbox_status_body(const command::CommandRun& run);
// Reads state, then its row's arguments; answers null,
// "invalid_configuration", "state_unavailable" or the start's code
// ("gateway_not_ready" too when a stop came while it ran).
command::CommandFuture local_sandbox_start_body(
    const command::ArgRun<"apiOrigin", "runtimeGrant", "model", "models">& run);
// Reads state and empties it at once, whatever start is under way; answers
// null, "state_unavailable" (nothing removed) or the removal's code.
command::CommandFuture local_sandbox_stop_body(const command::CommandRun& run);
// Reads state, then its row's turn; tests it before the lock; answers the reply
// ({"content","steps"}), the reader's argument text, "invalid_turn",
// "state_unavailable", "sandbox_not_started" or the delivery's code.
command::CommandFuture local_sandbox_turn_body(const command::ArgRun<"turn">& run);

// The same with the given options and probe slot.
command::CommandFuture prepare_future(const SandboxOptions& options);
command::CommandFuture status_future(StatusProbeSlot& slot, const SandboxOptions& options);
command::CommandFuture start_future(const command::RunOf<&local_sandbox_start_body>& run,
                                    const SandboxOptions& options);
command::CommandFuture stop_future(const command::CommandRun& run, const SandboxOptions& options);
command::CommandFuture turn_future(const command::RunOf<&local_sandbox_turn_body>& run,
                                   const DeliveryOptions& options);

// Rows 18-22 of the command table.
inline constexpr command::CommandRow kCommandRows[] = {
    {"local_sandbox_prepare", command::Mode::kAsync, "prepare_failed", /*reads_inputs=*/false,
     &local_sandbox_prepare_body},
    // Never rejects: a failed task answers that nothing is available.
    {"local_sandbox_status", command::Mode::kAsync,
     command::AbnormalEnd::value(R"({"docker":false,"images":false,"running":false})"), /*reads_inputs=*/false,
     &local_sandbox_status_body},
    {"local_sandbox_start", command::Mode::kAsync, "start_failed", /*reads_inputs=*/true,
     command::arg_body<&local_sandbox_start_body>},
    {"local_sandbox_stop", command::Mode::kAsync, "stop_failed", /*reads_inputs=*/true, &local_sandbox_stop_body},
    {"local_sandbox_turn", command::Mode::kAsync, "turn_failed", /*reads_inputs=*/true,
     command::arg_body<&local_sandbox_turn_body>},
};

}  // namespace local_sandbox
