#pragma once
// A call's payload and the readers of its named arguments: the command
// frame and the plug-ins read their arguments through these, so every
// reader answers the same texts. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/result.h"

namespace platform {

// A call's arguments as raw bytes.
struct PayloadBytes {
  std::string bytes;
};

// The call's arguments: a JSON value (or the members of its body that read
// well) or raw bytes; and beside them what of the body did not read.
struct Payload {
  std::variant<nlohmann::json, PayloadBytes> value = nlohmann::json::object();
  // Set when the body was not JSON: the text every JSON argument answers
  // (value is then {}). A command that reads no argument never meets it.
  std::optional<std::string> fault;
  // Members whose value did not read (name, the text that argument
  // answers), each name once; they are not in value. A command that does
  // not name one never meets it.
  std::vector<std::pair<std::string, std::string>> member_faults;

  Payload() = default;
  explicit Payload(nlohmann::json json) : value(std::move(json)) {}
  static Payload of_bytes(std::string bytes) {
    Payload payload;
    payload.value = PayloadBytes{std::move(bytes)};
    return payload;
  }

  bool is_bytes() const { return std::holds_alternative<PayloadBytes>(value); }
  // The JSON value, or nullptr for bytes.
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&value); }
};

// The payload of a call whose body is the JSON text `body` of a call of
// `command`, read by base::read_json_members: an empty body is {}, a body
// nested deeper than `max_depth` lacks the members that nest too deep, and
// a fault names the command ("invalid JSON arguments for command
// `{command}`: {the reader's error}").
Payload json_payload(std::string_view command, std::string_view body, std::size_t max_depth);

// How the JSON reader names a value in its type errors ("null",
// "integer `5`", "map", …; base/json_record.h).
using base::describe_json_value;

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The text of a state object that was never registered.
std::string state_not_managed_error(std::string_view input_name, std::string_view command);

// The member under `key`, not yet converted. The error is the bare detail
// ("command {} missing required key {}", or the bytes-payload text); the
// readers below wrap it with `invalid_args`.
base::Result<const nlohmann::json*> arg_lookup(std::string_view command, std::string_view key,
                                               const Payload& payload);

// The member under `key` as an argument meets it. The error is the text
// the call answers: the body's fault or the member's own as they are, any
// other failure of the look-up wrapped with `invalid_args`.
base::Result<const nlohmann::json*> arg_member(std::string_view command, std::string_view key,
                                               const Payload& payload);

// The argument `key` read with the record reader's `spec` into `*out` (of
// the type `spec` reads); the reader's message and the look-up's errors
// are wrapped.
base::Result<void> arg_read(std::string_view command, std::string_view key, const Payload& payload,
                            const base::json_record::ValueSpec& spec, void* out);

// A JSON string argument (an owned copy); errors are wrapped.
base::Result<std::string> arg_string(std::string_view command, std::string_view key, const Payload& payload);

// A JSON array of strings, in array order; errors are wrapped.
base::Result<std::vector<std::string>> arg_string_list(std::string_view command, std::string_view key,
                                                       const Payload& payload);

// A JSON integer in 0..`max`. Anything else is "invalid type: {the JSON
// type's name}, expected {expected}"; errors are wrapped.
base::Result<uint64_t> arg_unsigned(std::string_view command, std::string_view key, const Payload& payload,
                                    uint64_t max, std::string_view expected);

}  // namespace platform
