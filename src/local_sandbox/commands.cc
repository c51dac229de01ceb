/*
 * Turns each sandbox command into a future. The *_future functions read inputs, run checks and
 * touch the shared state before they return, and leave the slow step to a closure; the *_body
 * functions only supply default options. Start, stop and turn meet in LocalSandboxState: a start
 * notes its generation and passes the state on to be filled, a stop clears the secret, and a turn
 * works from a copy of it.
 */
#include "local_sandbox/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/inputs.h"
#include "config/origin.h"
#include "local_sandbox/checks.h"
#include "local_sandbox/state.h"

namespace local_sandbox {
namespace {

using command::CommandFuture;
using command::CommandResult;

struct StartInputs {
  std::shared_ptr<LocalSandboxState> state;
  StartArguments args;
};

base::Result<StartInputs> read_start_inputs(const command::RunOf<&local_sandbox_start_body>& run) {
  TRY(std::shared_ptr<LocalSandboxState> state, command::invoke_arg_state<LocalSandboxState>(run, "state"));
  // The state is read first and the arguments are then filled in place, so the first failing read
  // decides the error.
  StartInputs in{std::move(state), {}};
  TRY(in.args.api_origin, command::invoke_arg_string<"apiOrigin">(run));
  TRY(in.args.runtime_grant, command::invoke_arg_string<"runtimeGrant">(run));
  TRY(in.args.model, command::invoke_arg_string<"model">(run));
  TRY(in.args.models, command::invoke_arg_string_list<"models">(run));
  return in;
}

}  // namespace

CommandFuture prepare_future(const SandboxOptions& options) {
  // Options are captured by value, since the caller's reference may be gone when the task runs.
  return CommandFuture::block([options]() { return CommandResult::from(prepare_images(options)); });
}

CommandFuture status_future(StatusProbeSlot& slot, const SandboxOptions& options) {
  return CommandFuture::shared(slot.join([options]() { return probe_status(options); }));
}

CommandFuture start_future(const command::RunOf<&local_sandbox_start_body>& run, const SandboxOptions& options) {
  auto in = read_start_inputs(run);
  if (!in.ok()) return command::refuse(in.error());
  // An empty option means the configured origin; any other text replaces it for the check.
  const std::string hosted = options.hosted_origin.empty() ? config::hosted_origin() : options.hosted_origin;
  if (auto checked = check_start_arguments(in->args, hosted); !checked.ok()) return command::refuse(checked.error());
  // Read before the task is queued: a number read inside the task could already postdate a stop
  // made while it waited in the pool.
  const uint64_t generation = in->state->generation.load();
  // The closure shares ownership of the state, so it outlives this call. The capture empties
  // in->state, which is why the generation is loaded first.
  return CommandFuture::block([state = std::move(in->state), generation, args = std::move(in->args), options]() {
    return CommandResult::from(start_and_store(*state, generation, args, options));
  });
}

CommandFuture stop_future(const command::CommandRun& run, const SandboxOptions& options) {
  auto state = command::invoke_arg_state<LocalSandboxState>(run, "state");
  if (!state.ok()) return command::refuse(state.error());
  // Emptied before the removal runs, and at once: a start under way, in a
  // Docker line or its readiness wait, is not waited for.
  if (auto cleared = clear_secret(**state); !cleared.ok()) return command::refuse(cleared.error());
  return CommandFuture::block([options]() { return CommandResult::from(remove_gateway(options)); });
}

CommandFuture turn_future(const command::RunOf<&local_sandbox_turn_body>& run, const DeliveryOptions& options) {
  auto state = command::invoke_arg_state<LocalSandboxState>(run, "state");
  if (!state.ok()) return command::refuse(state.error());
  auto turn = invoke_arg_turn(run.command(), run.key<"turn">(), run.call().payload);
  if (!turn.ok()) return command::refuse(turn.error());
  // Tested ahead of the secret, so a malformed turn is reported as such even when no sandbox is
  // started.
  if (auto checked = check_turn(*turn); !checked.ok()) return command::refuse(checked.error());

  // The inner scope releases the lock before the delivery is queued. A stop that comes later does
  // not take this copy back, so a turn already accepted still goes out with it.
  std::string secret;
  {
    auto locked = (*state)->gateway_secret.lock();
    // No `locked` means a broken lock; an empty value inside it means no secret is stored. Both
    // tests must precede the triple dereference that reaches the string.
    if (!locked) return command::refuse(kStateUnavailable);
    if (!**locked) return command::refuse(kSandboxNotStarted);
    secret = ***locked;
  }

  return CommandFuture::block([secret = std::move(secret), turn = std::move(turn).value(), options]() {
    auto delivered = deliver_turn(secret, turn, options);
    if (!delivered.ok()) return CommandResult::failure(delivered.error());
    // Mutable because the reply is moved out while it is written, so this writer can give the full
    // reply only once.
    return CommandResult::written([reply = std::move(delivered).value()](base::JsonWriter& w) mutable {
      write_turn_reply(w, std::move(reply));
    });
  });
}

CommandFuture local_sandbox_prepare_body(const command::CommandRun&) {
  return prepare_future(default_sandbox_options());
}

CommandFuture local_sandbox_status_body(const command::CommandRun&) {
  return status_future(StatusProbeSlot::process_wide(), default_sandbox_options());
}

CommandFuture local_sandbox_start_body(const command::ArgRun<"apiOrigin", "runtimeGrant", "model", "models">& run) {
  return start_future(run, default_sandbox_options());
}

CommandFuture local_sandbox_stop_body(const command::CommandRun& run) {
  return stop_future(run, default_sandbox_options());
}

CommandFuture local_sandbox_turn_body(const command::ArgRun<"turn">& run) {
  // Built on the first turn and kept for the process. The port comes from the sandbox options, so
  // turns use the gateway port given to the other commands; the remaining fields keep their
  // defaults.
  static const DeliveryOptions options = [] {
    DeliveryOptions o;
    o.port = default_sandbox_options().gateway_port;
    return o;
  }();
  return turn_future(run, options);
}

}  // namespace local_sandbox
