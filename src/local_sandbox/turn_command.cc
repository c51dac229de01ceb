/*
 * Carries one sandbox turn from the command's message to the reply. Arguments and the stored
 * secret are settled on the calling thread, each failure refusing the call at once; only the
 * delivery runs as blocking work.
 */
#include "local_sandbox/turn_command.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/inputs.h"
#include "local_sandbox/state.h"
#include "local_sandbox/steps.h"

namespace local_sandbox {

using command::CommandFuture;
using command::CommandResult;

CommandFuture turn_future(const command::CommandRun& run, const DeliveryOptions& options) {
  // The turn reads inputs, so its run always carries the message.
  if (run.message() == nullptr) throw std::logic_error("command run without its message");
  const platform::InvokeMessage& m = *run.message();
  auto state = command::invoke_arg_state<LocalSandboxState>(m.command, "state", m);
  if (!state.ok()) return command::refuse(state.error());
  auto turn = invoke_arg_turn(m.command, kTurnArgument, command::args_of(m));
  if (!turn.ok()) return command::refuse(turn.error());
  if (auto checked = check_turn(*turn); !checked.ok()) return command::refuse(checked.error());

  std::string secret;
  {
    // The block ends the lock before the delivery starts, so a slow delivery can't hold up a stop
    // that needs to clear the secret.
    auto locked = (*state)->gateway_secret.lock();
    if (!locked) return command::refuse(kStateUnavailable);
    // The outer test is for a broken lock, this one for an intact lock with no secret stored.
    if (!**locked) return command::refuse(kSandboxNotStarted);
    secret = ***locked;
  }

  // The work owns its secret, turn and options, since it may run after this function has returned.
  return CommandFuture::block([secret = std::move(secret), turn = std::move(turn).value(), options]() {
    auto delivered = deliver_turn(secret, turn, options);
    if (!delivered.ok()) return CommandResult::failure(delivered.error());
    return CommandResult::written([reply = std::move(delivered).value()](base::JsonWriter& w) mutable {
      write_turn_reply(w, std::move(reply));
    });
  });
}

CommandFuture local_sandbox_turn_body(const command::CommandRun& run) {
  // Built once, on the first call.
  static const DeliveryOptions options = [] {
    DeliveryOptions o;
    o.port = default_sandbox_options().gateway_port;
    return o;
  }();
  return turn_future(run, options);
}

}  // namespace local_sandbox
