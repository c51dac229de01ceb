/*
 * Turns a command's outcome into its answer: a failure becomes an error text, a success a JSON
 * body. Only a writer's failure gains a prefix; other errors pass unchanged.
 */
#include "command/replies.h"

namespace command {

platform::InvokeAnswer invoke_error_from_string(std::string code) {
  return platform::InvokeAnswer::error_text(code);
}

platform::InvokeAnswer answer_unit(const base::Result<void>& result) {
  if (!result.ok()) return invoke_error_from_string(result.error());
  return platform::InvokeAnswer::ok("null");
}

platform::InvokeAnswer answer_from_body(base::Result<std::string> body) {
  if (!body.ok()) return invoke_error_from_string("JSON error: " + body.error());
  return platform::InvokeAnswer::ok(std::move(body).value());
}

}  // namespace command
