// The argument readers over any JSON a page may send: every reader either
// yields its value or an error text, and describing any value never throws.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  for (bool is_bytes : {false, true}) {
    const command::ArgsView args{payload, is_bytes};
    for (std::string_view key : {"ns", "key", "value", "names", ""}) {
      (void)command::arg_string("fuzz_command", key, args);
      (void)command::arg_string_list("fuzz_command", key, args);
      auto found = command::arg_lookup("fuzz_command", key, args);
      if (found.ok()) (void)command::describe_json_value(**found);
    }
  }
  (void)command::describe_json_value(payload);
  return 0;
}
