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

namespace app {

// An owned code text as the error value (a JSON string).
platform::InvokeAnswer invoke_error_from_string(std::string code);
// A fixed code text as the error value.
platform::InvokeAnswer invoke_error_from_text(std::string_view code);

// Writes a success value as compact JSON text, or fails with the writer's
// message.
template <class T>
using ValueWriter = std::function<base::Result<std::string>(const T&)>;

// A result without a success value: "null", or the error passed on.
platform::InvokeAnswer answer_unit(const base::Result<void>& result);

// A result with a success value written by `writer`; a writer failure
// becomes "JSON error: {}".
template <class T>
platform::InvokeAnswer answer_json(const base::Result<T>& result, const ValueWriter<T>& writer) {
  if (!result.ok()) return invoke_error_from_string(result.error());
  base::Result<std::string> body = writer(result.value());
  if (!body.ok()) return invoke_error_from_string("JSON error: " + body.error());
  return platform::InvokeAnswer::ok(std::move(body).value());
}

void invoke_respond_unit(const platform::InvokeResolver& resolver, const base::Result<void>& result);

template <class T>
void invoke_respond_json(const platform::InvokeResolver& resolver, const base::Result<T>& result,
                         const ValueWriter<T>& writer) {
  platform::invoke_return_result(resolver, answer_json(result, writer));
}

// The writer of an optional text: a JSON string, or null.
base::Result<std::string> write_optional_text(const std::optional<std::string>& text);

}  // namespace app
