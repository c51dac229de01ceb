// Reads arbitrary bytes with the strict JSON reader in each of its modes and
// looks up a pointer taken from the input; nothing may crash or throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JsonReadOptions options;
  (void)base::read_json(text, options);
  options.max_depth = 4;
  options.refuse_duplicate_keys = true;
  (void)base::read_json(text, options);
  options.refuse_duplicate_keys = false;
  options.skip_too_deep = true;
  auto doc = base::read_json(text, options);
  if (doc.ok()) {
    const size_t cut = text.find('\n');
    const std::string_view pointer = cut == std::string_view::npos ? std::string_view("/a/0") : text.substr(0, cut);
    (void)base::json_pointer_find(doc->value, pointer);
    (void)doc->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
