// The reader of the connector's standard output over arbitrary bytes: each
// input is the whole stream, fed through a pipe. A returned code is one of
// the reader's own; a failure code stored on the way is one of the mapped
// codes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/process.h"
#include "workspace_cli/connector/connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What fits into a pipe without a second thread.
  if (size > 60000) return 0;
  auto pipe = platform::make_pipe();
  if (!pipe.ok()) return 0;
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(pipe->second.get(), data + off, size - off);
    if (n <= 0) return 0;
    off += static_cast<size_t>(n);
  }
  pipe->second.reset();
  std::atomic<bool> connected{false};
  workspace_cli::ReaderError error;
  const std::optional<std::string> code =
      workspace_cli::read_connector_events(std::move(pipe->first), connected, error);
  if (code && *code != workspace_cli::kOutputLimit && *code != workspace_cli::kInvalidOutput) __builtin_trap();
  const std::optional<std::string> stored = **error.lock();
  if (stored && *stored != workspace_cli::kConnectionFailed && *stored != workspace_cli::kNotLinked &&
      *stored != workspace_cli::kConfigUnavailable) {
    __builtin_trap();
  }
  return 0;
}
