#include "platform/invoke.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_writer.h"

namespace platform {

InvokeAnswer InvokeAnswer::error_text(std::string_view text) {
  return {Kind::kError, base::json_quote_lossy(text)};
}

void invoke_return_result(const InvokeResolver& resolver, InvokeAnswer answer) {
  std::optional<Responder> responder;
  {
    std::lock_guard<std::mutex> l(resolver.slot->mu);
    responder.swap(resolver.slot->responder);
  }
  if (!responder) {
    std::fputs("resolver consumed\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  (*responder)(std::move(answer));
}

}  // namespace platform
