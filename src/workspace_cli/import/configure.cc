/*
 * Merges a page's draft into the workspace once the user has agreed. configure_command packages
 * the draft check and the blocking work for the frame; the work keeps window, copy, draft and
 * guard in one object, whose destructor lets them go in a fixed order whichever step returns
 * early.
 */
#include "workspace_cli/import/configure.h"

#include <utility>

#include "workspace_cli/operations.h"

namespace workspace_cli {

// Member destruction alone would run in reverse declaration order and drop the guard before the
// WorkspaceCli copy.
ConfigureWork::~ConfigureWork() { release_configure_work(*this); }

void release_configure_work(ConfigureWork& work) {
  // Each part is moved out and dropped at the end of its own statement.
  { WorkspaceCli released = std::move(work.cli); }
  work.guard.reset();
  { ConfigureDraft released = std::move(work.draft); }
  work.caller.window.reset();
}

base::Result<WorkspaceStatus> workspace_cli_configure_blocking(ConfigureWork work, const RunTiming& timing) {
  TRY_VOID(check_connector_idle(work.cli));
  // This status supplies the dialog's environment lines; a failure here ends the command before
  // anything is asked.
  TRY(WorkspaceStatus before, workspace_status(work.cli, work.guard, timing));
  DialogBody body = configure_consent_body(environment_summary(before), work.draft);
  TRY_VOID(request_consent(work.caller, kConfigureConsentTitle, std::move(body), kConfigureConsentAccept));
  TRY(std::string input, configure_merge_input(work.draft));
  return run_workspace_operation(work.cli, work.guard, operation::ConfigureMerge{std::move(input)}, timing);
}

WorkspaceCommand<ConfigureDraft> configure_command(std::shared_ptr<platform::DialogService> dialogs,
                                                   ConfigureDraft draft, const RunTiming& timing) {
  WorkspaceCommand<ConfigureDraft> c;
  c.args = std::move(draft);
  c.checks_before_copy = validate_configure_draft;
  // timing is captured by value: the reference may be to a default argument that is gone when the
  // work runs.
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, ConfigureDraft checked) {
    ConfigureWork work;
    work.caller.dialogs = dialogs;
    work.caller.window = std::move(handoff.window);
    work.cli = std::move(handoff.cli);
    work.draft = std::move(checked);
    work.guard = std::move(handoff.guard);
    return workspace_status_result(workspace_cli_configure_blocking(std::move(work), timing));
  };
  return c;
}

}  // namespace workspace_cli
