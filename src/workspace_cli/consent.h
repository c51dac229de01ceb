#pragma once
// Consent dialogs of the workspace commands: every step that changes what
// remote callers may do on this machine is confirmed by the user in a native
// modal message dialog first, while the calling page stays on an allowed
// origin.
//
// request_consent is the one routine that shows such a dialog; the
// connector, import and configure commands use it with their own bodies.
// Every value from outside that a body shows (names, ids, roots, paths the
// program reported, words from the page) goes through escape_bidi_controls
// (dialog_text.h); the fixed texts are shown as they are.
//
// The routines block until the user answers, without a time limit: they run
// on a blocking-pool thread, inside a command's blocking work that holds the
// busy guard, and never on the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/build_settings.h"
#include "platform/dialogs.h"
#include "platform/invoke.h"
#include "platform/webview_ref.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/origin.h"
#include "workspace_cli/status.h"

namespace workspace_cli {

inline constexpr char kCancelled[] = "workspace_cli_cancelled";
inline constexpr char kConsentTooLarge[] = "workspace_cli_consent_too_large";

// The longest body a consent dialog shows, in UTF-8 bytes.
inline constexpr std::size_t kConsentBodyMaxBytes = 16384;

// The label of every consent dialog's second button, its default button.
inline constexpr char kCancelLabel[] = "取消";

// Who asks: the dialog service, the calling window (the dialogs' parent and
// the subject of the origin checks) and the hosted host the origin check
// accepts.
struct ConsentCaller {
  std::shared_ptr<platform::DialogService> dialogs;
  std::shared_ptr<platform::WebviewRef> window;
  std::string hosted_host = std::string(config::build::kHostedHost);
};

// The dialog service registered at start-up as managed state. Its absence
// is a broken start-up invariant: fatal (exit code 101).
std::shared_ptr<platform::DialogService> registered_dialog_service(const platform::InvokeMessage& message);

// Shows one consent dialog and answers success only when the user chose the
// accept button and the caller's page was on an allowed origin before and
// after. In this order: a body over 16,384 bytes "workspace_cli_consent_too_large"
// (no origin check, nothing shown); check_caller_origin, its code; the
// dialog (warning level, `title`, `body` as plain text, buttons
// `accept_label` and "取消", "取消" the default, parent the calling window);
// check_caller_origin again, whose code wins over any answer; then anything
// but the accept button (closing the dialog included) "workspace_cli_cancelled".
base::Result<void> request_consent(const ConsentCaller& caller, std::string_view title, std::string body,
                                   std::string_view accept_label);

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

// The first two lines of the status-based bodies, each ending in a line feed:
// "环境：" name " (" id ")" and "本机目录：" root, the values escaped.
std::string environment_summary(const WorkspaceStatus& status);

// A path as text for a dialog: its bytes as UTF-8, each invalid sequence
// replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// The consent bodies. Lines are separated by one line feed, a blank line is
// an empty line, and there is no line feed after the last line.
std::string init_consent_body(std::string_view name, const std::filesystem::path& root,
                              const std::filesystem::path& config_dir, const std::filesystem::path& program);
std::string link_consent_body(const WorkspaceStatus& status, std::string_view id, std::string_view api_address);
std::string allow_consent_body(const WorkspaceStatus& status, const std::vector<std::string>& capabilities);
std::string unlink_consent_body(const WorkspaceStatus& status);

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
