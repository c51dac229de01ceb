/*
 * Each answer carries either a success value already written as JSON text or an error as plain
 * text.
 */
#include "app/replies.h"

#include "base/json_writer.h"

namespace app {

platform::InvokeAnswer invoke_error_from_string(std::string code) {
  return platform::InvokeAnswer::error_text(code);
}

platform::InvokeAnswer invoke_error_from_text(std::string_view code) { return platform::InvokeAnswer::error_text(code); }

platform::InvokeAnswer answer_unit(const base::Result<void>& result) {
  if (!result.ok()) return invoke_error_from_string(result.error());
  // This is JSON text, so the page receives the value null and not a four-letter string.
  return platform::InvokeAnswer::ok("null");
}

void invoke_respond_unit(const platform::InvokeResolver& resolver, const base::Result<void>& result) {
  platform::invoke_return_result(resolver, answer_unit(result));
}

base::Result<std::string> write_optional_text(const std::optional<std::string>& text) {
  base::JsonWriter w;
  if (text) w.string(*text);
  else w.null();
  // finish() is called on an rvalue, so the writer is spent here.
  return std::move(w).finish();
}

}  // namespace app
