#pragma once
// One command call as the bridge hands it on, and its one-shot answer channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/access_tables.h"
#include "platform/args.h"
#include "platform/state_registry.h"
#include "platform/webview_ref.h"

namespace platform {

// The answer of one call: a success body (compact JSON text) or an error
// value (a JSON value; in this system always a JSON string).
struct InvokeAnswer {
  enum class Kind { kOk, kError };
  Kind kind = Kind::kError;
  std::string json;

  static InvokeAnswer ok(std::string body) { return {Kind::kOk, std::move(body)}; }
  // A code or message text, sent as a JSON string.
  static InvokeAnswer error_text(std::string_view text);
};

struct InvokeMessage {
  std::shared_ptr<WebviewRef> webview;
  std::string command;
  Payload payload;
  std::vector<std::pair<std::string, std::string>> headers;
  StateRegistry* state = nullptr;
};

// Carries one answer to the page. Thread-safe; it is called at most once.
using Responder = std::function<void(InvokeAnswer)>;

// Shared between the bridge and the call's resolver; the first answer takes
// the responder. When the last holder releases a slot never used, the
// responder is released uncalled and the page gets no answer.
struct AnswerSlot {
  std::mutex mu;
  std::optional<Responder> responder;
};

struct InvokeResolver {
  std::shared_ptr<WebviewRef> webview;
  std::shared_ptr<AnswerSlot> slot;
  std::string command;
  uint32_t callback = 0;
  uint32_t error = 0;
};

struct InvokeRequest {
  InvokeMessage message;
  InvokeResolver resolver;
  // The access entries that granted the call; no command reads them.
  config::AccessGrant acl;
};

// Delivers one answer through the slot. Any thread. Answering a slot that is
// already empty is a broken invariant: the process ends as on every fatal
// error (exit code 101), with the message "resolver consumed".
void invoke_return_result(const InvokeResolver& resolver, InvokeAnswer answer);

}  // namespace platform
