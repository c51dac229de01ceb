#pragma once
// The bodies of workspace_cli_configure and workspace_cli_import, one row
// each in the command table, on the shared frame (frame.h).
//
// Worker threads of the run time; the blocking works run on the blocking pool.

#include "command/command_task.h"

namespace workspace_cli {

// Inputs in order: the calling window, WorkspaceCli, the argument "draft"
// (the framework's "invalid args" text when it does not read), then the
// registered dialog service.
command::CommandFuture workspace_cli_configure_body(const command::CommandRun& run);

// Inputs in order: the calling window, WorkspaceCli, then the registered
// dialog service.
command::CommandFuture workspace_cli_import_body(const command::CommandRun& run);

}  // namespace workspace_cli
