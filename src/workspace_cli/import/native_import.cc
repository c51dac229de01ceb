#include "workspace_cli/import/native_import.h"

#include <utility>

#include "base/json_reader.h"

namespace workspace_cli {

base::Result<NativeImport> parse_native_import(std::string_view text) {
  // The JSON library would skip a byte-order mark; this format has none.
  if (base::has_byte_order_mark(text)) return base::err("byte-order mark");
  base::json_record::ReadOptions options;
  options.check_text = false;
  NativeImport out;
  TRY_VOID(base::json_record::read_text(text, base::json_record::kRecordOf<kNativeImportRecord>, &out, options));
  // The JSON library takes a NUL byte for the end of the input, so one
  // right after the value (and anything after it) would pass unseen.
  if (text.find('\0') != std::string_view::npos) {
    return base::err("NUL byte after the value");
  }
  return out;
}

}  // namespace workspace_cli
