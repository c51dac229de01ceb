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

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "config/access_tables.h"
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

// The call's arguments: a JSON value, or raw bytes.
struct Payload {
  bool is_bytes = false;
  nlohmann::json json;  // when !is_bytes: the value, or the members that read well
  std::string bytes;    // when is_bytes
  // Set when the body was not JSON: the text every JSON argument answers
  // (json is then {}). A command that reads no argument never meets it.
  std::optional<std::string> fault;
  // Members whose value did not read (name, the text that argument answers),
  // each name once; they are not in json. A command that does not name one
  // never meets it.
  std::vector<std::pair<std::string, std::string>> member_faults;
  // Set by read_payload_in_place for an object of plain texts: the members,
  // read without the parser, as views into the call's text (json is then
  // {} and stands for nothing; the readers read these). Such a payload is
  // read where its text lives and is never handed on.
  bool is_plain = false;
  command::PlainArgs plain;

  // The arguments as the readers of command/args.h take them.
  command::ArgsView args() const {
    return {json, is_bytes, fault ? &*fault : nullptr, member_faults, is_plain ? &plain : nullptr};
  }
};

// The payload of a call whose body is the JSON text `body` of a call of
// `command`: an empty body is {}, a body nested deeper than `max_depth`
// lacks the members that nest too deep, and a fault names the command
// ("invalid JSON arguments for command `{command}`: {the reader's error}").
Payload json_payload(std::string_view command, std::string_view body, std::size_t max_depth);

// The payload of a call answered while its text `body` lives, read into
// `payload` (kept from call to call, so its room is reused): an object of
// plain texts without the parser, as views into `body`; any other body as
// json_payload reads it. The readers answer the same for both.
void read_payload_in_place(Payload& payload, std::string_view command, std::string_view body,
                           std::size_t max_depth);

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
