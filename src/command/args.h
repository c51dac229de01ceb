#pragma once
// The argument readers' texts and look-ups over a call's JSON arguments,
// without the call itself: the command frame and the plug-ins of the
// platform layer read their arguments through these, so every reader
// answers the same texts. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/result.h"

namespace command {

// How the JSON reader names a value in its type errors ("null",
// "integer `5`", "map", …; base/json_record.h).
using base::describe_json_value;

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The text of a state object that was never registered.
std::string state_not_managed_error(std::string_view input_name, std::string_view command);

// A call's arguments read from its text without the parser, when the text
// is an object of plain texts (base::read_plain_members): the members as
// views into the text, which outlives them. A reader that asks for more
// than a text gets the JSON value, built from the members at its first use
// and kept until the members change. One thread at a time.
class PlainArgs {
 public:
  // The members to fill, for a new text.
  base::PlainMembers& members() {
    json_.reset();
    return members_;
  }
  // The value of `key` (of a repeated name the later one, as the JSON
  // value keeps it), or nullptr.
  const std::string_view* find(std::string_view key) const;
  const nlohmann::json& json() const;

 private:
  base::PlainMembers members_;
  mutable std::optional<nlohmann::json> json_;
};

// A call's arguments: its JSON value, or the mark that it carried bytes,
// and what of its body did not read (platform::Payload).
struct ArgsView {
  const nlohmann::json& json;
  bool is_bytes = false;
  // Set when the body was not JSON: every argument answers this text.
  const std::string* body_fault = nullptr;
  // Members whose value did not read, and the text their argument answers.
  std::span<const std::pair<std::string, std::string>> member_faults = {};
  // Set when the arguments were read without the parser; `json` then
  // stands for nothing, and the readers read these.
  const PlainArgs* plain = nullptr;
};

// The member under `key`, not yet converted. The error is the bare detail
// ("command {} missing required key {}", or the bytes-payload text); the
// readers below wrap it with `invalid_args`.
base::Result<const nlohmann::json*> arg_lookup(std::string_view command, std::string_view key, ArgsView args);

// The member under `key` as an argument meets it. The error is the text
// the call answers: the body's fault or the member's own as they are, any
// other failure of the look-up wrapped with `invalid_args`.
base::Result<const nlohmann::json*> arg_member(std::string_view command, std::string_view key, ArgsView args);

// The argument `key` read with the record reader's `spec` into `*out` (of
// the type `spec` reads); the reader's message and the look-up's errors
// are wrapped.
base::Result<void> arg_read(std::string_view command, std::string_view key, ArgsView args,
                            const base::json_record::ValueSpec& spec, void* out);

// A JSON string argument (an owned copy); errors are wrapped.
base::Result<std::string> arg_string(std::string_view command, std::string_view key, ArgsView args);

// A JSON array of strings, in array order; errors are wrapped.
base::Result<std::vector<std::string>> arg_string_list(std::string_view command, std::string_view key,
                                                       ArgsView args);

// A JSON integer in 0..`max`. Anything else is "invalid type: {the JSON
// type's name}, expected {expected}"; errors are wrapped.
base::Result<uint64_t> arg_unsigned(std::string_view command, std::string_view key, ArgsView args, uint64_t max,
                                    std::string_view expected);

}  // namespace command
