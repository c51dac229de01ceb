// The reader of the connector's standard output over arbitrary bytes: each
// input is the whole stream, fed through a pipe. A returned code is one of
// the reader's own; a failure code stored on the way is one of the mapped
// codes. The first line is also classified on its own and must be what
// the parsed document says it is.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"
#include "platform/process.h"
#include "workspace_cli/connector/connector.h"

namespace {

// Equal kinds and equal values: 1 and 1.0 differ.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The line's kind from its parsed document.
workspace_cli::ConnectorLine expected_line(std::string_view line) {
  using Kind = workspace_cli::ConnectorLine::Kind;
  workspace_cli::ConnectorLine out;
  auto doc = base::read_json(line);
  if (!doc.ok() || doc->has_duplicate_keys) return out;
  const nlohmann::json& value = doc->value;
  static const nlohmann::json connected = {{"ok", true}, {"data", {{"event", "connected"}}}};
  static const nlohmann::json stopped = {{"ok", true}, {"data", {{"stopped", true}}}};
  if (same_value(value, connected)) {
    out.kind = Kind::kConnected;
    return out;
  }
  if (same_value(value, stopped)) {
    out.kind = Kind::kStopped;
    return out;
  }
  if (!value.is_object()) return out;
  auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean() || ok->get<bool>()) return out;
  const nlohmann::json* id = base::json_pointer_find(value, "/error/id");
  out.kind = Kind::kFailure;
  out.code = workspace_cli::connector_error_code(id != nullptr && id->is_string() ? id->get_ptr<const std::string*>()
                                                                                  : nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view first = all.substr(0, all.find('\n'));
  const workspace_cli::ConnectorLine got = workspace_cli::classify_connector_line(first);
  const workspace_cli::ConnectorLine want = expected_line(first);
  FUZZ_CHECK(got.kind == want.kind && got.code == want.code);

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
