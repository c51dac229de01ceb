#pragma once
// Turning a command's result into its one answer to the page.
//
// Any thread: synchronous commands answer on the main thread, asynchronous
// ones from their task.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/invoke.h"

namespace command {

// An owned code text as the error value (a JSON string).
platform::InvokeAnswer invoke_error_from_string(std::string code);

// Writes a success value as compact JSON text, or fails with the writer's
// message.
template <class T>
using ValueWriter = std::function<base::Result<std::string>(const T&)>;

// A result without a success value: "null", or the error passed on.
platform::InvokeAnswer answer_unit(const base::Result<void>& result);

// What a value's writer produced: its text as the body, or its failure as
// "JSON error: {}".
platform::InvokeAnswer answer_from_body(base::Result<std::string> body);

// A result with a success value written by `writer`.
template <class T>
platform::InvokeAnswer answer_json(const base::Result<T>& result, const ValueWriter<T>& writer) {
  if (!result.ok()) return invoke_error_from_string(result.error());
  return answer_from_body(writer(result.value()));
}

}  // namespace command
