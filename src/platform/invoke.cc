#include "platform/invoke.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/fatal.h"

namespace platform {

InvokeAnswer InvokeAnswer::error_text(std::string_view text) {
  return {Kind::kError, base::json_quote_error_text(text)};
}

Payload json_payload(std::string_view command, std::string_view body, std::size_t max_depth) {
  Payload payload;
  payload.json = nlohmann::json::object();
  if (body.empty()) return payload;
  auto fault_text = [command](std::string_view fault) {
    std::string text = "invalid JSON arguments for command `";
    text.append(command).append("`: ").append(fault);
    return text;
  };
  auto read = base::read_json_members(body, max_depth);
  if (!read.ok()) {
    payload.fault = fault_text(read.error());
    return payload;
  }
  payload.json = std::move(read->value);
  for (auto& [name, fault] : read->faults) payload.member_faults.emplace_back(std::move(name), fault_text(fault));
  return payload;
}

void read_payload_in_place(Payload& payload, std::string_view command, std::string_view body,
                           std::size_t max_depth) {
  if (base::read_plain_members(body, payload.plain.members())) {
    payload.is_plain = true;
    payload.is_bytes = false;
    payload.fault.reset();
    payload.member_faults.clear();
    if (!payload.json.is_object() || !payload.json.empty()) payload.json = nlohmann::json::object();
    return;
  }
  payload = json_payload(command, body, max_depth);
}

void invoke_return_result(const InvokeResolver& resolver, InvokeAnswer answer) {
  std::optional<Responder> responder;
  {
    std::lock_guard<std::mutex> l(resolver.slot->mu);
    responder.swap(resolver.slot->responder);
  }
  if (!responder) {
    fatal_error("resolver consumed", "a call of " + base::json_quote_error_text(resolver.command) + " was answered twice");
  }
  (*responder)(std::move(answer));
}

}  // namespace platform
