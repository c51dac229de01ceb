#include "app/dispatch.h"

#include <utility>

#include "command/command_task.h"

namespace app {

bool dispatch_command(platform::InvokeRequest request) {
  auto index = match_command(request.message.command);
  if (!index) return false;
  const CommandRow& row = command_table()[*index];
  if (request.body_fault) {
    // A body that is not JSON fails a command at its call's inputs; one that
    // reads nothing runs the same for any payload.
    if (row.mode == Mode::kSync || row.reads_inputs) {
      platform::invoke_return_result(request.resolver, platform::InvokeAnswer::error_text(*request.body_fault));
      return true;
    }
    request.message.payload = platform::Payload{false, nlohmann::json::object(), {}};
    request.body_fault.reset();
  }
  if (row.mode == Mode::kSync) {
    if (row.body.sync == nullptr) return false;
    row.body.sync(request);
    return true;
  }
  // Asynchronous: the task reads the inputs on the run time, never here. A
  // command whose body this build does not carry is not taken.
  auto run = make_command_run(std::move(request.message), std::move(request.acl));
  if (!run) return false;
  command::spawn_command_task(std::move(*run), std::move(request.resolver));
  return true;
}

}  // namespace app
