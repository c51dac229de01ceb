// The argument readers of a call (the form a command body reads by its row's keys): any payload (JSON text or raw
// bytes) gives each reader its value or an error text of the fixed forms;
// a value read is exactly the payload's member.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/inputs.h"
#include "fuzz_check.h"

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Each reader of the argument `Key` gives exactly the payload's member, or
// an error text of the fixed form that names the key.
template <command::ArgKey Key, command::ArgKey... Keys>
void check_readers(const command::ArgRun<Keys...>& run, const nlohmann::json* json) {
  const std::string key(Key.view());
  const std::string prefix = "invalid args `" + key + "` for command `store_set`: ";
  auto text = command::invoke_arg_string<Key>(run);
  if (text) {
    FUZZ_CHECK(json != nullptr && json->is_object());
    FUZZ_CHECK(json->at(key).get<std::string>() == *text);
  } else {
    FUZZ_CHECK(starts_with(text.error(), prefix));
  }
  auto list = command::invoke_arg_string_list<Key>(run);
  if (list) {
    const auto& array = json->at(key);
    FUZZ_CHECK(array.is_array() && array.size() == list->size());
  } else {
    FUZZ_CHECK(starts_with(list.error(), prefix));
  }
}

template <command::ArgKey... Keys>
void check_every_key(const command::ArgRun<Keys...>& run, const nlohmann::json* json) {
  (check_readers<Keys>(run, json), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  platform::InvokeMessage message;
  message.command = "store_set";
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    message.payload = platform::Payload::of_bytes(std::string(body));
  } else {
    nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    message.payload = platform::Payload(std::move(json));
  }
  const command::CommandRow row{.name = "store_set"};
  const command::CarriedCall carried{std::move(message), {}};
  const command::CommandRun command_run(row, &carried);
  const command::ArgRun<"ns", "key", "value", "names", ""> run(command_run);
  const nlohmann::json* json = run.call().payload.json();
  check_every_key(run, json);
  if (json != nullptr) FUZZ_CHECK(!platform::describe_json_value(*json).empty());
  auto window = command::invoke_arg_webview_window(run.call());
  FUZZ_CHECK(!window.ok() && window.error() == "current webview is not a WebviewWindow");
  return 0;
}
