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

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::shared_ptr<platform::DialogService> registered_dialog_service(const platform::InvokeMessage& message) {
  std::shared_ptr<platform::DialogService> dialogs =
      message.state != nullptr ? message.state->get<platform::DialogService>() : nullptr;
  if (!dialogs) platform::fatal_error("broken start-up invariant", "the dialog service is not registered");
  return dialogs;
}

base::Result<void> check_consent_origin(const ConsentCaller& caller) {
  if (!caller.window) return base::err(kOriginDenied);
  return check_caller_origin(*caller.window, caller.hosted_host);
}

// The consent dialog between two origin checks, with no limit of its own on
// the body.
base::Result<void> show_consent_dialog(const ConsentCaller& caller, std::string_view title, std::string body,
                                       std::string_view accept_label) {
  TRY_VOID(check_consent_origin(caller));

  platform::MessageDialog dialog;
  dialog.title = std::string(title);
  dialog.body = std::move(body);
  dialog.level = platform::MessageLevel::kWarning;
  dialog.yes_label = std::string(accept_label);
  dialog.cancel_label = kCancelLabel;
  dialog.parent = caller.window;
  const platform::MessageAnswer answer = caller.dialogs->message(dialog);

  // The page may have navigated while the dialog was open: that wins over
  // the answer.
  TRY_VOID(check_consent_origin(caller));
  if (answer != platform::MessageAnswer::kYes) return base::err(kCancelled);
  return base::ok();
}

base::Result<void> request_consent(const ConsentCaller& caller, std::string_view title, std::string body,
                                   std::string_view accept_label) {
  if (body.size() > kConsentBodyMaxBytes) return base::err(kConsentTooLarge);
  return show_consent_dialog(caller, title, std::move(body), accept_label);
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

std::string environment_summary(const WorkspaceStatus& status) {
  std::string out = kEnvironmentLabel;
  out += escape_bidi_controls(status.name);
  out += " (";
  out += escape_bidi_controls(status.id);
  out += ")\n";
  out += kLocalFolderLabel;
  out += escape_bidi_controls(status.root);
  out += "\n";
  return out;
}

}  // namespace workspace_cli
