#include "app/run.h"
#include "platform/process.h"

int main() {
  // Before any thread starts: a write to a closed pipe fails with EPIPE
  // instead of ending the client.
  platform::ignore_sigpipe();
  app::run();
}
