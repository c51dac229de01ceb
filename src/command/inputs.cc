#include "command/inputs.h"

namespace command {

base::Result<std::shared_ptr<platform::WebviewRef>> invoke_arg_webview_window(const platform::InvokeMessage& message) {
  if (!message.webview || !message.webview->window_is_single_webview()) {
    return base::err("current webview is not a WebviewWindow");
  }
  return message.webview;
}

base::Result<std::string> invoke_arg_string(const CommandRun& run, std::size_t index) {
  return platform::arg_string(run.command(), run.arg_key(index), run.call().payload);
}

base::Result<std::vector<std::string>> invoke_arg_string_list(const CommandRun& run, std::size_t index) {
  return platform::arg_string_list(run.command(), run.arg_key(index), run.call().payload);
}

}  // namespace command
