/*
 * Puts a yes-or-cancel warning dialog in front of an action a page asks for, and reports the
 * answer as a result. request_consent bounds the body's size and passes it to show_consent_dialog,
 * which checks the caller's origin on both sides of the blocking question. Callers can start the
 * body with environment_summary.
 */
#include "workspace_cli/consent.h"

#include <utility>

#include "platform/fatal.h"
#include "platform/state_registry.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/origin.h"

namespace workspace_cli {
namespace {

// The first line of every status-based body pair; see environment_summary.
constexpr char kEnvironmentLabel[] = "环境：";
constexpr char kLocalFolderLabel[] = "本机目录：";

}  // namespace

std::shared_ptr<platform::DialogService> registered_dialog_service(const platform::InvokeMessage& message) {
  std::shared_ptr<platform::DialogService> dialogs =
      message.state != nullptr ? message.state->get<platform::DialogService>() : nullptr;
  // A message without state and a state without the service both arrive here as a null pointer.
  if (!dialogs) platform::fatal_error("broken start-up invariant", "the dialog service is not registered");
  return dialogs;
}

base::Result<void> check_consent_origin(const ConsentCaller& caller) {
  // Without a window there is no origin to check, so the caller is refused before the dereference
  // below.
  if (!caller.window) return base::err(kOriginDenied);
  return check_caller_origin(*caller.window, caller.hosted_host);
}

// The consent dialog between two origin checks, with no limit of its own on
// the body.
base::Result<void> show_consent_dialog(const ConsentCaller& caller, std::string_view title, DialogBody body,
                                       std::string_view accept_label) {
  TRY_VOID(check_consent_origin(caller));

  platform::MessageDialog dialog;
  dialog.title = std::string(title);
  std::move(body).move_into(dialog);
  dialog.level = platform::MessageLevel::kWarning;
  dialog.yes_label = std::string(accept_label);
  dialog.cancel_label = kCancelLabel;
  dialog.parent = caller.window;
  const platform::MessageAnswer answer = caller.dialogs->message(dialog);

  // The page may have navigated while the dialog was open: that wins over
  // the answer.
  TRY_VOID(check_consent_origin(caller));
  // Every answer other than kYes counts as a refusal.
  if (answer != platform::MessageAnswer::kYes) return base::err(kCancelled);
  return base::ok();
}

base::Result<void> request_consent(const ConsentCaller& caller, std::string_view title, DialogBody body,
                                   std::string_view accept_label) {
  // Comes before the origin check, so an oversized body gets kConsentTooLarge whatever the origin;
  // one of exactly the limit passes.
  if (body.text().size() > kConsentBodyMaxBytes) return base::err(kConsentTooLarge);
  return show_consent_dialog(caller, title, std::move(body), accept_label);
}

// Both lines end in a line feed, so further text starts on a line of its own.
DialogBody environment_summary(const WorkspaceStatus& status) {
  DialogBody out(kEnvironmentLabel);
  out.add_value(status.name).add(" (").add_value(status.id).add(")\n");
  out.add(kLocalFolderLabel).add_value(status.root).add("\n");
  return out;
}

}  // namespace workspace_cli
