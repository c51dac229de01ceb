#include "app/build_options.h"
#include "app/run.h"
#include "platform/exit_signals.h"
#include "platform/process.h"

int main() {
  // Before anything else: see platform/exit_signals.h.
  platform::block_exit_signals();
  // Before any thread starts: a write to a closed pipe fails with EPIPE
  // instead of ending the client.
  platform::ignore_sigpipe();
  app::run(app::build_options());
}
