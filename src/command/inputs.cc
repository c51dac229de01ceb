/*
 * Yields the message's own web view, testing for null before asking it anything, or a fixed error
 * text.
 */
#include "command/inputs.h"

namespace command {

base::Result<std::shared_ptr<platform::WebviewRef>> invoke_arg_webview_window(const platform::InvokeMessage& message) {
  if (!message.webview || !message.webview->window_is_single_webview()) {
    return base::err("current webview is not a WebviewWindow");
  }
  return message.webview;
}

}  // namespace command
