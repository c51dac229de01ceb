#pragma once
// workspace_cli_configure: the page's draft of endpoints and plugin
// references, merged into the workspace by the CLI program after the user
// consented. The body reads the draft, the frame checks the caller, the
// draft is checked before the busy flag (so a bad draft is refused even
// while another command runs, and never leads to a dialog), and the
// blocking work asks consent and runs "workspace configure --merge".
//
// The body runs on a worker of the run time; the blocking work on the
// blocking pool.

#include <memory>

#include "base/result.h"
#include "command/command_task.h"
#include "platform/dialogs.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/frame.h"
#include "workspace_cli/import/configure_draft.h"
#include "workspace_cli/runner.h"

namespace workspace_cli {

// What the blocking work of a configure call owns.
struct ConfigureWork {
  ConsentCaller caller;  // the dialog service and the calling window
  WorkspaceCli cli;      // the command's copy
  ConfigureDraft draft;  // checked in the task
  std::shared_ptr<BusyGuard> guard;

  ConfigureWork() = default;
  ConfigureWork(ConfigureWork&&) = default;
  ConfigureWork& operator=(ConfigureWork&&) = default;
  ~ConfigureWork();
};

// Releases the captured state in this order: the WorkspaceCli copy, the
// busy guard (the flag clears once no CLI run holds a share), the draft,
// the calling window. Runs on every path, once.
void release_configure_work(ConfigureWork& work);

// The blocking work, in order: the connector check
// ("workspace_cli_state_unavailable", "workspace_cli_connector_running"),
// workspace_status with a share of the guard (its code; no dialog), the
// consent "Morvane · 修改本机配置" / "保存本机配置" with the draft's lines
// (its codes), configure_merge_input ("workspace_cli_invalid_config"), then
// run_workspace_operation with ConfigureMerge and the guard, whose status or
// code is the answer.
base::Result<WorkspaceStatus> workspace_cli_configure_blocking(ConfigureWork work, const RunTiming& timing = {});

// The particulars of workspace_cli_configure: validate_configure_draft
// before the copy and the busy flag.
WorkspaceCommand<ConfigureDraft> configure_command(std::shared_ptr<platform::DialogService> dialogs,
                                                   ConfigureDraft draft, const RunTiming& timing = {});

}  // namespace workspace_cli
