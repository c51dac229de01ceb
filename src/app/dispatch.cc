#include "app/dispatch.h"

#include <utility>

#include "command/command_task.h"

namespace app {

bool dispatch_command(platform::InvokeRequest request) {
  auto index = match_command(request.message.command);
  if (!index) return false;
  const command::CommandRow& row = command_table()[*index];
  // A command whose body this build does not carry is not taken.
  if (row.body == nullptr) return false;
  // A command that reads nothing from its call keeps neither the message nor
  // the access entries; they are released here.
  command::CarriedCall call;
  if (row.reads_inputs) {
    call.message = std::move(request.message);
    call.access = std::move(request.acl);
  }
  if (row.mode == command::Mode::kSync) {
    // Runs to completion here, on the main thread, over the call carried
    // here, and answers at once.
    command::run_sync_command(command::CommandRun(row, &call), request.resolver);
    return true;
  }
  // Asynchronous: the task carries the call and reads the inputs on the run
  // time, never here.
  command::spawn_command_task(command::CommandRun(row), std::move(call), std::move(request.resolver));
  return true;
}

}  // namespace app
