/*
 * Builds error answers as JSON strings and delivers an answer through the slot's one-shot
 * responder.
 */
#include "platform/invoke.h"

#include "base/json_writer.h"
#include "platform/fatal.h"

namespace platform {

InvokeAnswer InvokeAnswer::error_text(std::string_view text) {
  return {Kind::kError, base::json_quote_error_text(text)};
}

void invoke_return_result(const InvokeResolver& resolver, InvokeAnswer answer) {
  std::optional<Responder> responder;
  {
    std::lock_guard<std::mutex> l(resolver.slot->mu);
    // Swapping under the lock empties the slot, so of two racing answers only one gets the
    // responder.
    responder.swap(resolver.slot->responder);
  }
  if (!responder) {
    fatal_error("resolver consumed", "a call of " + base::json_quote_error_text(resolver.command) + " was answered twice");
  }
  (*responder)(std::move(answer));
}

}  // namespace platform
