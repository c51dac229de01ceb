// Starts a connector through the client's own code, as a client would:
//   connector_driver GUARD PROGRAM CONFIG_DIR [--tree]
// (--tree: the guard walks the tree instead of making a container)
// Prints "started" once connector_start has answered (or "failed <code>",
// and exits 1, when it failed), then reads commands
// on standard input, one a line, each answered with one line
// "<state> <error>" (the ConnectorState's number; "-" for no error):
//   stop   connector_stop, and its answer ("error <code>" when it failed)
//   wait   the status once the supervisor has ended
// At the end of standard input it waits for ever. The client-death tests
// kill it with SIGKILL.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "workspace_cli/connector/connector.h"

namespace {

void answer(const workspace_cli::ConnectorStatus& status) {
  std::printf("%d %s\n", static_cast<int>(status.state), status.error ? status.error->c_str() : "-");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "--tree")) return 64;
  workspace_cli::WorkspaceCli cli;
  cli.executable = argv[2];
  cli.config_dir = argv[3];
  auto command = workspace_cli::connector_command(cli);
  if (!command.ok()) {
    std::fprintf(stderr, "%s\n", command.error().c_str());
    return 1;
  }
  workspace_cli::ConnectorOptions options;
  options.guard_program = argv[1];
  options.guard_walks_tree = argc == 5;
  // The tests end every session themselves; the trees some of them grow
  // first can take longer than a connection may on a loaded machine.
  options.timing.connect = std::chrono::hours(1);
  auto started = workspace_cli::connector_start(*cli.connector, std::move(command).value(), options);
  if (!started.ok()) {
    std::printf("failed %s\n", started.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      auto stopped = workspace_cli::connector_stop(*cli.connector);
      if (stopped.ok()) {
        answer(*stopped);
      } else {
        std::printf("error %s\n", stopped.error().c_str());
        std::fflush(stdout);
      }
    } else if (line == "wait") {
      for (;;) {
        auto status = workspace_cli::connector_status_snapshot(*cli.connector->status);
        if (!status.ok()) {
          std::printf("error %s\n", status.error().c_str());
          std::fflush(stdout);
          break;
        }
        if (!status->active) {
          answer(*status);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  for (;;) ::pause();
}
