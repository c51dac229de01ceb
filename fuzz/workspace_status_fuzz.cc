// The reader of the workspace CLI program's answer over arbitrary bytes. The
// first byte picks the exit outcome; the rest is the program's output. The
// one-pass read of the bytes must give what the read of the parsed document
// gives (the same status, or the same code), and a status that is read must
// also write.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"
#include "workspace_cli/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool exit_ok = (data[0] & 1) == 0;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<workspace_cli::WorkspaceStatus> status =
      workspace_cli::read_workspace_status(exit_ok, output, workspace_cli::kStatusFailed);
  if (output.size() <= workspace_cli::kMaxStdoutBytes) {
    auto document = base::read_json(output);
    if (!document.ok()) {
      FUZZ_CHECK(!status.ok() && status.error() == workspace_cli::kInvalidOutput);
    } else {
      auto from_document =
          workspace_cli::read_workspace_status_document(exit_ok, document->value, workspace_cli::kStatusFailed);
      FUZZ_CHECK(status.ok() == from_document.ok());
      if (status.ok()) {
        FUZZ_CHECK(*status == *from_document);
      } else {
        FUZZ_CHECK(status.error() == from_document.error());
      }
    }
  }
  if (status.ok()) {
    const std::string text = workspace_cli::write_workspace_status_json(*status);
    FUZZ_CHECK(!text.empty() && text.front() == '{');
  }
  return 0;
}
