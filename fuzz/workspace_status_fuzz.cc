// The reader of the workspace CLI program's answer over arbitrary bytes. The
// first byte picks the exit outcome; the rest is the program's output. A
// status that is read must also write.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace_cli/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool exit_ok = (data[0] & 1) == 0;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<workspace_cli::WorkspaceStatus> status =
      workspace_cli::read_workspace_status(exit_ok, output, workspace_cli::kStatusFailed);
  if (status.ok()) {
    const std::string text = workspace_cli::write_workspace_status_json(*status);
    if (text.empty() || text.front() != '{') __builtin_trap();
  }
  return 0;
}
