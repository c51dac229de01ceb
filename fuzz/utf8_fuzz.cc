// The UTF-8 check that guards outside text against the lossy decoder, and the
// JSON string writer against the JSON library and the strict reader: a text
// is valid exactly when decoding leaves it unchanged, and a valid text is
// written as the library writes it and reads back as itself; an error value
// is well-formed whatever the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = base::is_valid_utf8(text);
  FUZZ_CHECK(valid == (base::decode_utf8_lossy(text) == text));
  base::JsonWriter w;
  w.string(text);
  auto written = std::move(w).finish();
  FUZZ_CHECK(written.ok() == valid);
  // Error values: always well-formed, and a valid text's exactly as written.
  const std::string error_value = base::json_quote_error_text(text);
  FUZZ_CHECK(base::is_valid_utf8(error_value));
  if (!valid) return 0;
  FUZZ_CHECK(error_value == written.value());
  FUZZ_CHECK(written.value() == nlohmann::json(std::string(text)).dump());
  auto read = base::read_json(written.value(), base::JsonReadOptions{});
  FUZZ_CHECK(read.ok() && read->value.is_string() && read->value.get_ref<const std::string&>() == text);
  return 0;
}
