// Feeds bytes to the readers of the workspace CLI program's "approvals" and
// "approval" answers as the program's standard output, then builds the
// review text of every record that passes and checks that a record equals
// itself and that its dialog text holds none of the escaped characters. A
// listing read in one pass holds the records the strict document reader and
// the record reader of a parsed value find under /data/approvals.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"
#include "fuzz_dialog_body.h"
#include "workspace_cli/approvals/approvals.h"
#include "workspace_cli/dialog_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)workspace_cli::read_approval_response(true, bytes);
  auto listing = workspace_cli::read_approval_listing(true, bytes);
  if (!listing.ok()) return 0;
  base::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  auto document = base::read_json(bytes, options);
  FUZZ_CHECK(document.ok());
  const nlohmann::json* list = base::json_pointer_find(document->value, "/data/approvals");
  FUZZ_CHECK(list != nullptr);
  auto records = workspace_cli::read_local_approvals(*list);
  FUZZ_CHECK(records.ok() && records->size() == listing->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    FUZZ_CHECK(workspace_cli::approval_equals((*records)[i], (*listing)[i]));
  }
  for (const auto& record : *listing) {
    if (!workspace_cli::approval_equals(record, record)) std::abort();
    auto text = workspace_cli::approval_review_text(record);
    if (!text.ok()) continue;
    // The escaper is idempotent on its own output: nothing left to escape.
    if (workspace_cli::escape_bidi_controls(text->text()) != text->text()) std::abort();
    check_dialog_values(*text);
  }
  (void)workspace_cli::approval_summaries_answer(workspace_cli::to_approval_summaries(std::move(listing).value()));
  return 0;
}
