#pragma once
// The bodies of workspace_cli_configure and workspace_cli_import, one row
// each in the command table, on the shared frame (frame.h), and their rows.
//
// Worker threads of the run time; the blocking works run on the blocking pool.

#include <string_view>

#include "command/command_row.h"
#include "command/command_task.h"
#include "workspace_cli/import/import.h"
#include "workspace_cli/operations.h"

namespace workspace_cli {

// Inputs in order: the calling window, WorkspaceCli, its row's argument (the
// framework's "invalid args" text when it does not read), then the
// registered dialog service.
command::CommandFuture workspace_cli_configure_body(const command::ArgRun<"draft">& run);

// Inputs in order: the calling window, WorkspaceCli, then the registered
// dialog service.
command::CommandFuture workspace_cli_import_body(const command::CommandRun& run);

// Row 11 of the command table.
inline constexpr command::CommandRow kConfigureRows[] = {
    {"workspace_cli_configure", command::Mode::kAsync, kConfigureFailed, /*reads_inputs=*/true,
     command::arg_body<&workspace_cli_configure_body>},
};
// Row 13.
inline constexpr command::CommandRow kImportRows[] = {
    {"workspace_cli_import", command::Mode::kAsync, kImportFailed, /*reads_inputs=*/true, &workspace_cli_import_body},
};

}  // namespace workspace_cli
