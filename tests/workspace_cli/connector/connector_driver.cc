// Starts a connector through the client's own code and then waits for ever:
//   connector_driver GUARD PROGRAM CONFIG_DIR
// Prints "started" once connector_start has answered. The client-death test
// kills it with SIGKILL.

#include <unistd.h>

#include <cstdio>

#include "workspace_cli/connector/connector.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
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
  auto started = workspace_cli::connector_start(*cli.connector, std::move(command).value(), options);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
