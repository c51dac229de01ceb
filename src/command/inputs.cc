#include "command/inputs.h"

namespace command {

base::Result<std::shared_ptr<platform::WebviewRef>> invoke_arg_webview_window(const platform::InvokeMessage& message) {
  if (!message.webview || !message.webview->window_is_single_webview()) {
    return base::err("current webview is not a WebviewWindow");
  }
  return message.webview;
}

base::Result<std::string> invoke_arg_string(std::string_view command, std::string_view key,
                                            const platform::InvokeMessage& message) {
  return platform::arg_string(command, key, message.payload);
}

base::Result<std::vector<std::string>> invoke_arg_string_list(std::string_view command, std::string_view key,
                                                              const platform::InvokeMessage& message) {
  return platform::arg_string_list(command, key, message.payload);
}

}  // namespace command
