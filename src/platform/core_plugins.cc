#include "platform/core_plugins.h"

#include "base/json_writer.h"
#include "platform/dialogs.h"
#include "platform/runtime.h"

namespace platform {

bool AppInfoPlugin::handle(AppHandle& app, std::string_view command, InvokeRequest& request) {
  if (command != "version") return false;
  base::JsonWriter w;
  w.string(app.context().package_info.version.to_string());
  auto body = std::move(w).finish();
  invoke_return_result(request.resolver, body.ok() ? InvokeAnswer::ok(std::move(body).value())
                                                   : InvokeAnswer::error_text("JSON error: " + body.error()));
  return true;
}

bool ProcessPlugin::handle(AppHandle& app, std::string_view command, InvokeRequest& request) {
  if (command == "restart") {
    invoke_return_result(request.resolver, InvokeAnswer::ok("null"));
    app.request_restart();
    return true;
  }
  if (command == "exit") {
    int code = 0;
    const auto& payload = request.message.payload;
    if (const nlohmann::json* json = payload.json(); json != nullptr && json->is_object()) {
      auto it = json->find("code");
      if (it != json->end() && it->is_number_integer()) code = it->get<int>();
    }
    invoke_return_result(request.resolver, InvokeAnswer::ok("null"));
    app.request_exit(code);
    return true;
  }
  return false;
}

bool DialogPlugin::handle(AppHandle& /*app*/, std::string_view command, InvokeRequest& request) {
  if (command != "message" || !dialogs_) return false;
  const Payload& args = request.message.payload;
  auto body = arg_string(command, "message", args);
  if (!body.ok()) {
    // The dialog plug-in answers its own short text, without the reason.
    invoke_return_result(request.resolver, InvokeAnswer::error_text("invalid args `message` for command `message`"));
    return true;
  }
  MessageDialog dialog;
  dialog.body = std::move(body).value();
  // The title is optional: absent or not a string, the dialog has none.
  if (auto title = arg_lookup(command, "title", args); title.ok() && (*title)->is_string()) {
    dialog.title = (*title)->get<std::string>();
  }
  dialog.level = MessageLevel::kInfo;
  dialog.yes_label = "确定";
  dialog.cancel_label = "取消";
  dialog.parent = request.message.webview;
  // The dialog waits for the user: on the blocking pool, never on the main
  // thread. The answer is given once, by the continuation.
  Runtime::shared().spawn_blocking(
      [dialogs = dialogs_, dialog = std::move(dialog)] { return dialogs->message(dialog) == MessageAnswer::kYes; },
      [resolver = request.resolver](Joined<bool> joined) {
        invoke_return_result(resolver, joined.ok() ? InvokeAnswer::ok(*joined.value ? "true" : "false")
                                                   : InvokeAnswer::error_text("dialog failed"));
      });
  return true;
}

}  // namespace platform
