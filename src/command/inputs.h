#pragma once
// The input readers of a command's run: the calling window, a state object,
// and the JSON arguments its row names. Each yields the input or the error
// value the page receives (a text, sent as a JSON string); the body answers it.
//
// Any thread: synchronous commands read on the main thread, asynchronous
// ones inside their task.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "command/command_task.h"
#include "platform/args.h"
#include "platform/invoke.h"

namespace command {

// The window of the calling web view, when it holds only web views of its
// own label; else "current webview is not a WebviewWindow".
base::Result<std::shared_ptr<platform::WebviewRef>> invoke_arg_webview_window(const platform::InvokeMessage& message);

// The registered state object of type T, the run's input `input_name`.
template <class T>
base::Result<std::shared_ptr<T>> invoke_arg_state(const CommandRun& run, std::string_view input_name) {
  std::shared_ptr<T> state = run.call().state ? run.call().state->get<T>() : nullptr;
  if (!state) return base::err(platform::state_not_managed_error(input_name, run.command()));
  return state;
}

// The JSON string under the key of the run's argument `arg` (an enumerator
// of its row's `arg_keys`), an owned copy.
template <class Arg>
  requires std::is_enum_v<Arg>
base::Result<std::string> invoke_arg_string(const CommandRun& run, Arg arg) {
  return platform::arg_string(run.command(), run.arg_key(arg), run.call().payload);
}

// The same as an array of strings, in array order.
template <class Arg>
  requires std::is_enum_v<Arg>
base::Result<std::vector<std::string>> invoke_arg_string_list(const CommandRun& run, Arg arg) {
  return platform::arg_string_list(run.command(), run.arg_key(arg), run.call().payload);
}

}  // namespace command
