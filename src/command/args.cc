/*
 * Finds a call's arguments by key and turns them into typed values, or into the error text the
 * call answers. The typed readers reach the JSON through `arg_member`, which answers recorded
 * faults first and then wraps what `arg_lookup` reports. Arguments held as plain texts give
 * `arg_string` its value directly; the other readers make `PlainArgs` build a JSON value on first
 * use.
 */
#include "command/args.h"

namespace command {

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

const std::string_view* PlainArgs::find(std::string_view key) const {
  // Walks backwards so that a repeated name yields its last value: members a=1, a=2 give 2. The
  // pointer leads into `members_` and holds only until they change.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const nlohmann::json& PlainArgs::json() const {
  // Fills the cache from a const method, so even two readers must not run at once. `members()`
  // empties it, which ends the life of the returned reference.
  if (!json_) json_ = base::plain_object(members_);
  return *json_;
}

base::Result<const nlohmann::json*> arg_lookup(std::string_view command, std::string_view key, ArgsView args) {
  if (key.empty()) {
    return base::err("command " + std::string(command) + " has an argument with no name with a non-optional value");
  }
  if (args.is_bytes) {
    return base::err("command " + std::string(command) + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  // `args` is a copy, but both branches name JSON that lives outside it, so the returned pointer
  // outlasts this call.
  const nlohmann::json& json = args.plain != nullptr ? args.plain->json() : args.json;
  // A body that is an array or null ends as a missing key. A key present with the value null is
  // found, and the conversion decides about it.
  if (json.is_object()) {
    auto it = json.find(std::string(key));
    if (it != json.end()) return &*it;
  }
  return base::err("command " + std::string(command) + " missing required key " + std::string(key));
}

base::Result<const nlohmann::json*> arg_member(std::string_view command, std::string_view key, ArgsView args) {
  // With no key name or a bytes payload the faults are passed over, and `arg_lookup` words the
  // error.
  if (!key.empty() && !args.is_bytes) {
    if (args.body_fault != nullptr) return base::err(*args.body_fault);
    for (const auto& [name, fault] : args.member_faults) {
      if (name == key) return base::err(fault);
    }
  }
  auto found = arg_lookup(command, key, args);
  if (!found.ok()) return base::err(invalid_args(key, command, found.error()));
  return found;
}

base::Result<void> arg_read(std::string_view command, std::string_view key, ArgsView args,
                            const base::json_record::ValueSpec& spec, void* out) {
  auto found = arg_member(command, key, args);
  if (!found.ok()) return base::err(found.error());
  auto read = base::json_record::read_value(*found.value(), spec, out);
  if (!read.ok()) return base::err(invalid_args(key, command, read.error()));
  return base::ok();
}

base::Result<std::string> arg_string(std::string_view command, std::string_view key, ArgsView args) {
  // Arguments read without the parser hold texts only: a named one is
  // taken from the call's text, anything else meets the look-up below.
  if (args.plain != nullptr && !key.empty() && !args.is_bytes) {
    if (const std::string_view* text = args.plain->find(key)) return std::string(*text);
  }
  auto found = arg_member(command, key, args);
  if (!found.ok()) return base::err(found.error());
  // A text, the common case, is taken as the record reader would take it;
  // any other value meets the reader and its message.
  if (const auto* text = found.value()->get_ptr<const std::string*>()) return *text;
  std::string out;
  // Looks the key up again, so that a value of another type gets the reader's message, wrapped.
  TRY_VOID(arg_read(command, key, args, base::json_record::kText, &out));
  return out;
}

base::Result<std::vector<std::string>> arg_string_list(std::string_view command, std::string_view key,
                                                       ArgsView args) {
  std::vector<std::string> out;
  TRY_VOID(arg_read(command, key, args, base::json_record::kListOf<std::string, base::json_record::kText>, &out));
  return out;
}

base::Result<uint64_t> arg_unsigned(std::string_view command, std::string_view key, ArgsView args, uint64_t max,
                                    std::string_view expected) {
  TRY(const nlohmann::json* value, arg_member(command, key, args));
  // A non-negative integer may be stored as signed, so both forms count. The sign is tested before
  // the conversion, which would turn -1 into 18446744073709551615. With `max` 65535, 70000 answers
  // "invalid type: number".
  const bool non_negative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
  if (!non_negative || value->get<uint64_t>() > max) {
    return base::err(invalid_args(key, command,
                                  "invalid type: " + std::string(value->type_name()) + ", expected " +
                                      std::string(expected)));
  }
  return value->get<uint64_t>();
}

}  // namespace command
