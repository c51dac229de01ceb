#include "app/run.h"
#include "platform/exit_signals.h"

int main() {
  // Before anything else: see platform/exit_signals.h.
  platform::block_exit_signals();
  app::run();
}
