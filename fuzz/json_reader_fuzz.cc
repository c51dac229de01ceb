// Reads arbitrary bytes with the strict JSON reader in each of its modes and
// looks up a pointer taken from the input, then member by member: nothing
// may crash or throw, a text the reader takes whole reads the same, one it
// refuses as written fails with its error, and a member that did not read is
// never among those kept.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"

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
  auto members = base::read_json_members(text, 4);
  if (doc.ok() && !doc->skipped_too_deep) {
    FUZZ_CHECK(members.ok() && members->value == doc->value && members->faults.empty());
  } else if (!members.ok()) {
    FUZZ_CHECK(!doc.ok() && members.error() == doc.error());
  } else {
    FUZZ_CHECK(members->value.is_object());
    for (const auto& [name, error] : members->faults) FUZZ_CHECK(!members->value.contains(name));
  }
  return 0;
}
