#pragma once
// The conversation turn that the page hands to local_sandbox_turn: its
// reader (shape and types only, with the argument readers' exact messages)
// and the command's tests of its values. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/args.h"

namespace local_sandbox {

inline constexpr std::string_view kInvalidTurn = "invalid_turn";

inline constexpr std::size_t kOwnerIdMaxBytes = 128;
inline constexpr std::size_t kIdBytes = 32;           // session_id and entry_id
inline constexpr std::size_t kProfileMaxBytes = 79;
inline constexpr std::size_t kContentMaxBytes = 16'384;
inline constexpr std::size_t kTurnFieldCount = 8;

// The fields in declaration order, which is the order of the array form and
// of the checks for absent members.
struct Turn {
  std::string owner_id;
  std::string session_id;
  std::string entry_id;
  std::string profile;
  uint32_t turn = 0;
  std::string content;
  std::string tool_grant;
  std::string model;
};

// The reader's table: every field required, an array reads them in order,
// members of other names are skipped.
inline constexpr base::json_record::FieldSpec kTurnFields[] = {
    base::json_record::field<&Turn::owner_id>("owner_id", base::json_record::kText, true),
    base::json_record::field<&Turn::session_id>("session_id", base::json_record::kText, true),
    base::json_record::field<&Turn::entry_id>("entry_id", base::json_record::kText, true),
    base::json_record::field<&Turn::profile>("profile", base::json_record::kText, true),
    base::json_record::field<&Turn::turn>("turn", base::json_record::kU32, true),
    base::json_record::field<&Turn::content>("content", base::json_record::kText, true),
    base::json_record::field<&Turn::tool_grant>("tool_grant", base::json_record::kText, true),
    base::json_record::field<&Turn::model>("model", base::json_record::kText, true),
};
inline constexpr base::json_record::RecordSpec kTurnRecord{.type = "struct Turn", .fields = kTurnFields,
                                                           .ignore_unknown = true};
static_assert(std::size(kTurnFields) == kTurnFieldCount);

// Reads `value` (left unchanged) as a `Turn`: an object by key, an array by
// position. The error is the reader's message, e.g.
// "invalid type: null, expected struct Turn" or "missing field `content`".
base::Result<Turn> turn_from_json_value(const nlohmann::json& value);

// The argument `key` of `command` read as a `Turn`. The error is the whole
// rejection text "invalid args `{key}` for command `{command}`: ...".
base::Result<Turn> invoke_arg_turn(std::string_view command, std::string_view key, const platform::Payload& args);

// The command's tests, in its order: owner_id, session_id, entry_id,
// profile, tool_grant, model, turn, content not blank, content length. The
// first failure is "invalid_turn".
base::Result<void> check_turn(const Turn& turn);

}  // namespace local_sandbox
