#pragma once
// The input readers of a command: the calling window, a state object, and
// named JSON arguments. Each yields the input or the error value the page
// receives (a text, sent as a JSON string); the command's body answers it.
//
// Any thread: synchronous commands read on the main thread, asynchronous
// ones inside their task.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/args.h"
#include "platform/invoke.h"

namespace command {

// The window of the calling web view, when it holds only web views of its
// own label; else "current webview is not a WebviewWindow".
base::Result<std::shared_ptr<platform::WebviewRef>> invoke_arg_webview_window(const platform::InvokeMessage& message);

// The registered state object of type T.
template <class T>
base::Result<std::shared_ptr<T>> invoke_arg_state(std::string_view command, std::string_view input_name,
                                                  const platform::InvokeMessage& message) {
  std::shared_ptr<T> state = message.state ? message.state->get<T>() : nullptr;
  if (!state) return base::err(platform::state_not_managed_error(input_name, command));
  return state;
}

// A JSON string argument (an owned copy).
base::Result<std::string> invoke_arg_string(std::string_view command, std::string_view key,
                                            const platform::InvokeMessage& message);

// A JSON array of strings, in array order.
base::Result<std::vector<std::string>> invoke_arg_string_list(std::string_view command, std::string_view key,
                                                              const platform::InvokeMessage& message);

}  // namespace command
