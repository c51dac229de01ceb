// Reads arbitrary bytes as the arguments of local_sandbox_turn: the strict
// JSON reader, then the Turn reader and the command's tests. Nothing may
// crash or throw; a Turn read from an object reads the same from the
// equivalent array; every rejection carries the argument prefix.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "local_sandbox/turn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::read_json(text);
  if (!doc.ok()) return 0;
  const nlohmann::json& args = doc->value;
  auto turn = local_sandbox::invoke_arg_turn("local_sandbox_turn", "turn", platform::Payload(args));
  if (!turn.ok()) {
    if (turn.error().rfind("invalid args `turn` for command `local_sandbox_turn`: ", 0) != 0) std::abort();
    return 0;
  }
  (void)local_sandbox::check_turn(*turn);
  const nlohmann::json list = nlohmann::json::array(
      {turn->owner_id, turn->session_id, turn->entry_id, turn->profile, turn->turn, turn->content, turn->tool_grant,
       turn->model});
  auto again = local_sandbox::turn_from_json_value(list);
  if (!again.ok() || again->owner_id != turn->owner_id || again->turn != turn->turn ||
      again->content != turn->content || again->model != turn->model) {
    std::abort();
  }
  return 0;
}
