#pragma once
// Consent dialogs of the workspace commands: every step that changes what
// remote callers may do on this machine is confirmed by the user in a native
// modal message dialog first, while the calling page stays on an allowed
// origin.
//
// request_consent is the one routine that shows such a dialog; the set-up
// flows (setup/flows.h), the connector, import and configure commands use it
// with their own bodies.
// Every value from outside that a body shows (names, ids, roots, paths the
// program reported, words from the page) is added to its DialogBody as a
// value (dialog_text.h): escaped, and isolated in the view from the text
// beside it; the fixed texts are shown as they are.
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
#include "workspace_cli/dialog_text.h"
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
base::Result<void> request_consent(const ConsentCaller& caller, std::string_view title, DialogBody body,
                                   std::string_view accept_label);

// check_caller_origin on the calling window; a window that is gone
// "workspace_cli_origin_denied".
base::Result<void> check_consent_origin(const ConsentCaller& caller);

// request_consent without its body limit, for bodies made only of checked
// values and the client's own paths.
base::Result<void> show_consent_dialog(const ConsentCaller& caller, std::string_view title, DialogBody body,
                                       std::string_view accept_label);

// The first two lines of the status-based bodies, each ending in a line feed:
// "环境：" name " (" id ")" and "本机目录：" root, each of the three a value.
DialogBody environment_summary(const WorkspaceStatus& status);

}  // namespace workspace_cli
