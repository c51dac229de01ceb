/*
 * Turns untyped JSON into a Turn in two stages: both readers settle shape and types through one
 * shared table, then check_turn judges the values. A Turn fresh from a reader may still hold a
 * zero turn or an overlong text, so check_turn must pass before its values are relied on.
 */
#include "local_sandbox/turn.h"

#include "base/utf8.h"
#include "local_sandbox/checks.h"

namespace local_sandbox {
namespace {

constexpr const base::json_record::ValueSpec& kTurnValue = base::json_record::kRecordOf<kTurnRecord>;

}  // namespace

base::Result<Turn> turn_from_json_value(const nlohmann::json& value) {
  Turn out;
  TRY_VOID(base::json_record::read_value(value, kTurnValue, &out));
  return out;
}

base::Result<Turn> invoke_arg_turn(std::string_view command, std::string_view key, const platform::Payload& args) {
  Turn out;
  TRY_VOID(platform::arg_read(command, key, args, kTurnValue, &out));
  return out;
}

base::Result<void> check_turn(const Turn& turn) {
  // Both ids are tested for length alone, in bytes: 32 pass, 31 fail.
  const bool ok = is_name_text(turn.owner_id, kOwnerIdMaxBytes) && turn.session_id.size() == kIdBytes &&
                  turn.entry_id.size() == kIdBytes && is_name_text(turn.profile, kProfileMaxBytes) &&
                  is_lower_hex_text(turn.tool_grant, kGrantLength) && is_name_text(turn.model, kModelMaxBytes) &&
                  turn.turn != 0 && !base::is_unicode_blank(turn.content) &&
                  turn.content.size() <= kContentMaxBytes;
  if (!ok) return base::err(std::string(kInvalidTurn));
  return base::ok();
}

}  // namespace local_sandbox
