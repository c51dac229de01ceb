#pragma once
// The set-up flows of workspace_cli_init, _link, _allow and _unlink: the
// dialogs each shows (through the shared consent routine, consent.h) and the
// workspace operation it runs once the user agreed.
//
// The flows block until the user answers, without a time limit: they run on
// a blocking-pool thread, inside a command's blocking work that holds the
// busy guard, and never on the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_cli/consent.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/runner.h"
#include "workspace_cli/status.h"
#include "workspace_cli/workspace_cli.h"

namespace workspace_cli {

// The folder the user chose for a new workspace, checked, with the name.
struct ChosenRoot {
  CheckedRoot root;
  std::string name;
};

// The folder choice and confirmation of workspace_cli_init: check_caller_origin
// (a page that left is shown nothing); the folder picker "Morvane · 选择本机工作空间目录"
// (no filter, no start folder; nothing chosen "workspace_cli_cancelled");
// the answer's local path (local_path_from_answer: an absolute path, or a
// file URL of this machine) must pass check_workspace_root_identity
// ("workspace_cli_invalid_root"); check_caller_origin; the init consent
// "Morvane · 确认本机初始化" (as request_consent shows it, but with no body
// limit); check_caller_origin again, whose code wins over the answer. `name`
// is the checked name; the program and folder are only shown.
base::Result<ChosenRoot> choose_init_root(const ConsentCaller& caller, std::string name,
                                          const std::filesystem::path& program,
                                          const std::filesystem::path& config_dir);

// The consent bodies. Lines are separated by one line feed, a blank line is
// an empty line, and there is no line feed after the last line.
DialogBody init_consent_body(std::string_view name, const std::filesystem::path& root,
                             const std::filesystem::path& config_dir, const std::filesystem::path& program);
DialogBody link_consent_body(const WorkspaceStatus& status, std::string_view id, std::string_view api_address);
DialogBody allow_consent_body(const WorkspaceStatus& status, const std::vector<std::string>& capabilities);
DialogBody unlink_consent_body(const WorkspaceStatus& status);

// The four closures of the consent commands. Each owns what it is given,
// releases it on every path and answers a WorkspaceStatus or one code.
//
// link, allow, unlink: the connector check (a snapshot;
// run_workspace_operation checks again), workspace_status with a share of
// the guard (its code, no dialog), the consent, then run_workspace_operation
// with the guard. link is given its command line already built (for `id`)
// and runs it with run_prepared_operation.
//
// init: the program and folder ("workspace_cli_unavailable",
// "workspace_cli_config_unavailable"), choose_init_root, check_caller_origin
// again, then workspace_init with the chosen root and its identity. There is
// no connector check before the dialogs: workspace_init refuses itself.
base::Result<WorkspaceStatus> init_with_consent(ConsentCaller caller, WorkspaceCli cli, std::string name,
                                                std::shared_ptr<BusyGuard> guard, const RunTiming& timing = {});
base::Result<WorkspaceStatus> link_with_consent(ConsentCaller caller, WorkspaceCli cli, std::string id,
                                                PreparedOperation link, std::shared_ptr<BusyGuard> guard,
                                                const RunTiming& timing = {});
base::Result<WorkspaceStatus> allow_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                 std::vector<std::string> capabilities,
                                                 std::shared_ptr<BusyGuard> guard, const RunTiming& timing = {});
base::Result<WorkspaceStatus> unlink_with_consent(ConsentCaller caller, WorkspaceCli cli,
                                                  std::shared_ptr<BusyGuard> guard, const RunTiming& timing = {});

}  // namespace workspace_cli
