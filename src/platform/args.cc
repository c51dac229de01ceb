/*
 * Reads a call's named arguments out of its payload, with one error wording for them all.
 * json_payload records what did not read instead of failing, and arg_member brings such a fault up
 * only when that argument is asked for. The typed readers all go through arg_member, which puts
 * recorded faults ahead of the plain look-up.
 */
#include "platform/args.h"

namespace platform {

Payload json_payload(std::string_view command, std::string_view body, std::size_t max_depth) {
  Payload payload;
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
  payload.value = std::move(read->value);
  // One bad member doesn't spoil the rest: if `a` reads and `b` doesn't, `a` stays usable and only
  // a reader of `b` meets the fault.
  for (auto& [name, fault] : read->faults) payload.member_faults.emplace_back(std::move(name), fault_text(fault));
  return payload;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string state_not_managed_error(std::string_view input_name, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(input_name).append("` on command `").append(command).append(
      "`. You must call `.manage()` before using this command");
  return out;
}

base::Result<const nlohmann::json*> arg_lookup(std::string_view command, std::string_view key,
                                               const Payload& payload) {
  if (key.empty()) {
    return base::err("command " + std::string(command) + " has an argument with no name with a non-optional value");
  }
  if (payload.is_bytes()) {
    return base::err("command " + std::string(command) + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  // The pointer handed back points into the payload, which must outlive it. A body that is JSON
  // but no object, such as an array, ends as a missing key; a member that is null counts as found.
  if (const nlohmann::json& json = *payload.json(); json.is_object()) {
    auto it = json.find(std::string(key));
    if (it != json.end()) return &*it;
  }
  return base::err("command " + std::string(command) + " missing required key " + std::string(key));
}

base::Result<const nlohmann::json*> arg_member(std::string_view command, std::string_view key,
                                               const Payload& payload) {
  // Faults come first because a faulted member is absent from the value, and the look-up would
  // wrongly call it missing. An empty key or a bytes payload skips them and gets its own text from
  // arg_lookup.
  if (!key.empty() && !payload.is_bytes()) {
    if (payload.fault) return base::err(*payload.fault);
    for (const auto& [name, fault] : payload.member_faults) {
      if (name == key) return base::err(fault);
    }
  }
  auto found = arg_lookup(command, key, payload);
  if (!found.ok()) return base::err(invalid_args(key, command, found.error()));
  return found;
}

base::Result<void> arg_read(std::string_view command, std::string_view key, const Payload& payload,
                            const base::json_record::ValueSpec& spec, void* out) {
  TRY(const nlohmann::json* found, arg_member(command, key, payload));
  auto read = base::json_record::read_value(*found, spec, out);
  // Only the reader's message is wrapped here; errors from arg_member are already whole, and a
  // second wrapping would repeat the prefix.
  if (!read.ok()) return base::err(invalid_args(key, command, read.error()));
  return base::ok();
}

base::Result<std::string> arg_string(std::string_view command, std::string_view key, const Payload& payload) {
  // A text, the common case, is taken as it is; any other value meets the
  // record reader and its message.
  TRY(const nlohmann::json* found, arg_member(command, key, payload));
  // get_ptr gives null for anything but a string, so a number goes on to arg_read, which looks it
  // up again and words the refusal.
  if (const auto* text = found->get_ptr<const std::string*>()) return *text;
  std::string out;
  TRY_VOID(arg_read(command, key, payload, base::json_record::kText, &out));
  return out;
}

base::Result<std::vector<std::string>> arg_string_list(std::string_view command, std::string_view key,
                                                       const Payload& payload) {
  std::vector<std::string> out;
  TRY_VOID(arg_read(command, key, payload, base::json_record::kListOf<std::string, base::json_record::kText>, &out));
  return out;
}

base::Result<uint64_t> arg_unsigned(std::string_view command, std::string_view key, const Payload& payload,
                                    uint64_t max, std::string_view expected) {
  TRY(const nlohmann::json* value, arg_member(command, key, payload));
  // The JSON library keeps signed and unsigned integers apart, so a non-negative value stored as
  // signed is accepted too. A float is refused, even 5.0.
  const bool non_negative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
  // The sign is tested before the conversion, as -1 would turn into the largest uint64_t. With a
  // `max` of 10, 10 passes and 11 gets the same "invalid type" text as a string would, apart from
  // the type's name.
  if (!non_negative || value->get<uint64_t>() > max) {
    return base::err(invalid_args(key, command,
                                  "invalid type: " + std::string(value->type_name()) + ", expected " +
                                      std::string(expected)));
  }
  return value->get<uint64_t>();
}

}  // namespace platform
