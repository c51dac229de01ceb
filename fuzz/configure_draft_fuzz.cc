// The configure draft's reader, check and merge input over any JSON value:
// no crash, and a draft that passes the check always yields a merge input
// that reads back as the same draft.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_dialog_body.h"
#include "workspace_cli/import/configure_draft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto draft = workspace_cli::read_configure_draft(value);
  if (!draft.ok()) return 0;
  if (!workspace_cli::validate_configure_draft(draft.value()).ok()) return 0;
  auto input = workspace_cli::configure_merge_input(draft.value());
  if (!input.ok()) std::abort();  // a checked draft always writes
  auto again = workspace_cli::read_configure_draft(nlohmann::json::parse(input.value()));
  if (!again.ok() || !(again.value() == draft.value())) std::abort();
  check_dialog_values(workspace_cli::configure_consent_lines(draft.value()));
  return 0;
}
