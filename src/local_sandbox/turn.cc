#include "local_sandbox/turn.h"

#include <array>
#include <limits>
#include <optional>

#include "base/utf8.h"
#include "command/record_names.h"
#include "local_sandbox/checks.h"

namespace local_sandbox {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, kTurnFieldCount> kFieldNames = {
    "owner_id", "session_id", "entry_id", "profile", "turn", "content", "tool_grant", "model",
};
constexpr std::size_t kTurnNumberField = 4;

std::string invalid_type(const json& found, std::string_view expected) {
  std::string out = "invalid type: " + command::describe_json_value(found) + ", expected ";
  out.append(expected);
  return out;
}

base::Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return base::err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

base::Result<uint32_t> read_u32(const json& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > kMax) return base::err("invalid value: " + command::describe_json_value(value) + ", expected u32");
    return static_cast<uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > kMax) {
      return base::err("invalid value: " + command::describe_json_value(value) + ", expected u32");
    }
    return static_cast<uint32_t>(v);
  }
  // Floating point (5.0, 1e3) and every other kind.
  return base::err(invalid_type(value, "u32"));
}

// Reads field `index` of `out` from `value`.
base::Result<void> read_field(Turn& out, std::size_t index, const json& value) {
  if (index == kTurnNumberField) {
    TRY(out.turn, read_u32(value));
    return base::ok();
  }
  std::string* const texts[] = {&out.owner_id, &out.session_id, &out.entry_id, &out.profile,
                                nullptr,       &out.content,    &out.tool_grant, &out.model};
  TRY(*texts[index], read_text(value));
  return base::ok();
}

base::Result<Turn> read_by_key(const json& object) {
  Turn out;
  std::array<bool, kTurnFieldCount> seen{};
  // nlohmann's object is a map ordered by key bytes: one value per key.
  for (const auto& [key, value] : object.items()) {
    const std::size_t index = turn_field_index(key);
    if (index >= kTurnFieldCount) continue;
    TRY_VOID(read_field(out, index, value));
    seen[index] = true;
  }
  for (std::size_t i = 0; i < kTurnFieldCount; ++i) {
    if (!seen[i]) return base::err("missing field `" + std::string(kFieldNames[i]) + "`");
  }
  return out;
}

base::Result<Turn> read_by_position(const json& array) {
  Turn out;
  const std::size_t size = array.size();
  for (std::size_t i = 0; i < kTurnFieldCount; ++i) {
    if (i >= size) {
      return base::err("invalid length " + std::to_string(i) + ", expected " +
                       std::string(command::kTurnRecord.length));
    }
    TRY_VOID(read_field(out, i, array[i]));
  }
  if (size > kTurnFieldCount) {
    return base::err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  return out;
}

}  // namespace

std::size_t turn_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kTurnFieldCount; ++i) {
    if (key == kFieldNames[i]) return i;
  }
  return kTurnFieldCount;
}

base::Result<Turn> turn_from_json_value(const json& value) {
  if (value.is_object()) return read_by_key(value);
  if (value.is_array()) return read_by_position(value);
  return base::err(invalid_type(value, command::kTurnRecord.type));
}

base::Result<Turn> invoke_arg_turn(std::string_view command, std::string_view key, command::ArgsView args) {
  auto found = command::arg_lookup(command, key, args);
  if (!found.ok()) return base::err(command::invalid_args(key, command, found.error()));
  auto turn = turn_from_json_value(*found.value());
  if (!turn.ok()) return base::err(command::invalid_args(key, command, turn.error()));
  return turn;
}

base::Result<void> check_turn(const Turn& turn) {
  const bool ok = is_name_text(turn.owner_id, kOwnerIdMaxBytes) && turn.session_id.size() == kIdBytes &&
                  turn.entry_id.size() == kIdBytes && is_name_text(turn.profile, kProfileMaxBytes) &&
                  is_lower_hex_text(turn.tool_grant, kGrantLength) && is_name_text(turn.model, kModelMaxBytes) &&
                  turn.turn != 0 && !base::is_unicode_blank(turn.content) &&
                  turn.content.size() <= kContentMaxBytes;
  if (!ok) return base::err(std::string(kInvalidTurn));
  return base::ok();
}

}  // namespace local_sandbox
