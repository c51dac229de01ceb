#pragma once
// The input readers of a command's run: the calling window, a state object,
// and the JSON arguments its row names (a body of `ArgRun<Keys...>` reads
// each by its key). Each yields the input or the error value the page
// receives (a text, sent as a JSON string); the body answers it.
//
// Any thread: synchronous commands read on the main thread, asynchronous
// ones inside their task.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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

// The JSON string under the key `Key`, one of the run's (a key its body's
// row does not read does not build), an owned copy:
//   TRY(std::string id, command::invoke_arg_string<"id">(run));
template <ArgKey Key, ArgKey... Keys>
base::Result<std::string> invoke_arg_string(const ArgRun<Keys...>& run) {
  return platform::arg_string(run.command(), run.template key<Key>(), run.call().payload);
}

// The same as an array of strings, in array order.
template <ArgKey Key, ArgKey... Keys>
base::Result<std::vector<std::string>> invoke_arg_string_list(const ArgRun<Keys...>& run) {
  return platform::arg_string_list(run.command(), run.template key<Key>(), run.call().payload);
}

// The JSON strings under every key of a run, each taken by its key.
template <ArgKey... Keys>
class ArgTexts {
 public:
  template <ArgKey Key>
  const std::string& get() const {
    return texts_[kIndex<Key>];
  }
  // The string under `Key`, moved out (for a text, such as a token, that
  // should leave no copy behind).
  template <ArgKey Key>
  std::string take() {
    return std::move(texts_[kIndex<Key>]);
  }

 private:
  template <ArgKey... Read>
  friend base::Result<ArgTexts<Read...>> invoke_arg_strings(const ArgRun<Read...>& run);

  template <ArgKey Key>
  static constexpr std::size_t index_of() {
    const std::string_view key = ArgRun<Keys...>::template key<Key>();
    std::size_t i = 0;
    while (kArgKeys<Keys...>[i] != key) ++i;
    return i;
  }
  // Found when the program is built, never while it runs.
  template <ArgKey Key>
  static constexpr std::size_t kIndex = index_of<Key>();

  std::array<std::string, sizeof...(Keys)> texts_;
};

// The strings under all of the run's keys, read in its row's order; the
// first that does not read is the error.
template <ArgKey... Keys>
base::Result<ArgTexts<Keys...>> invoke_arg_strings(const ArgRun<Keys...>& run) {
  ArgTexts<Keys...> texts;
  for (std::size_t i = 0; i < sizeof...(Keys); ++i) {
    TRY(texts.texts_[i], platform::arg_string(run.command(), kArgKeys<Keys...>[i], run.call().payload));
  }
  return texts;
}

}  // namespace command
