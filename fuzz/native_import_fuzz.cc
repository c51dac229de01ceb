// The trusted configuration file's reader and its conversion over arbitrary
// bytes: neither may crash, a converted document is always JSON, and an
// endpoint that brought a model key names its session variable instead.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workspace_cli/import/convert.h"
#include "workspace_cli/import/native_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = workspace_cli::parse_native_import(text);
  auto converted = workspace_cli::convert_native_import(text);
  if (converted.ok()) {
    if (!parsed.ok()) std::abort();  // conversion accepted what the reader refused
    if (!nlohmann::json::accept(converted->document)) std::abort();
    // Every endpoint that brought a key names its session variable instead.
    const auto document = nlohmann::json::parse(converted->document);
    if (document.contains("endpoints")) {
      for (const auto& endpoint : document["endpoints"]) {
        if (!converted->keys.count(endpoint["name"].get<std::string>())) continue;
        const auto variable = endpoint["api_key_env"].get<std::string>();
        if (variable.size() != 84 || variable.rfind("MORVANE_DESKTOP_KEY_", 0) != 0) std::abort();
      }
    }
  }
  return 0;
}
