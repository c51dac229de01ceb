// The reader of the connector's standard output against a model of its
// rules. The input's first byte is a repeat count, its second picks the
// piece sizes of the pipe, the next two (little-endian) a length k, the rest
// is a text; the stream is the text repeated, then its first k bytes (k
// taken modulo the text's size + 1), so that a few short lines reach the
// 65,536-byte total to the byte and one long line the 4,096-byte line limit.
//
// The model splits the whole stream at its line feeds: a line (its line
// feed included, the last one may lack it) over 4,096 bytes, or a running
// total over 65,536, is "workspace_cli_output_limit"; a line that is
// neither fixed line nor a failure line is "workspace_cli_invalid_output";
// a connected line sets the flag, a failure line stores its mapped code
// (the last one wins); the end of the stream returns no code. Each line's
// kind comes from its parsed document, not from the reader's own
// classifier, and the first line is also classified on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"
#include "fuzz_json.h"
#include "fuzz_pipe.h"
#include "platform/process.h"
#include "workspace_cli/connector/connector.h"

namespace {

using workspace_cli::ConnectorLine;

using fuzz::same_value;

// The line's kind from its parsed document.
ConnectorLine expected_line(std::string_view line) {
  using Kind = ConnectorLine::Kind;
  ConnectorLine out;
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

struct Outcome {
  std::optional<std::string> code;
  bool connected = false;
  std::optional<std::string> stored;
};

Outcome model(std::string_view stream) {
  Outcome out;
  std::size_t pos = 0, total = 0;
  while (pos < stream.size()) {
    const std::size_t lf = stream.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? stream.size() : lf + 1;
    const std::string_view line = stream.substr(pos, end - pos);
    pos = end;
    total += line.size();
    if (line.size() > 4096 || total > 65536) {
      out.code = workspace_cli::kOutputLimit;
      return out;
    }
    const ConnectorLine kind = expected_line(line);
    switch (kind.kind) {
      case ConnectorLine::Kind::kConnected: out.connected = true; break;
      case ConnectorLine::Kind::kStopped: break;
      case ConnectorLine::Kind::kFailure: out.stored = kind.code; break;
      case ConnectorLine::Kind::kInvalid: out.code = workspace_cli::kInvalidOutput; return out;
    }
  }
  return out;
}

// Sizes of the first piece and of the others; 0: the whole rest at once.
constexpr std::size_t kPieces[][2] = {
    {0, 0}, {1, 8192}, {4095, 4096}, {4097, 4097}, {8191, 8193}, {8192, 1}, {13, 4099}, {4096, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::size_t repeat = 1 + data[0] % 32;
  const auto& pieces = kPieces[data[1] % std::size(kPieces)];
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t tail = (data[2] | std::size_t{data[3]} << 8) % (text.size() + 1);

  const std::string_view first = text.substr(0, text.find('\n'));
  const ConnectorLine got = workspace_cli::classify_connector_line(first);
  const ConnectorLine want = expected_line(first);
  FUZZ_CHECK(got.kind == want.kind && got.code == want.code);

  std::string stream;
  stream.reserve(text.size() * (repeat + 1));
  for (std::size_t i = 0; i < repeat; ++i) stream.append(text);
  stream.append(text.substr(0, tail));
  // Past the total the reader stops in any case: the model sees the same
  // stream a few lines past it.
  if (stream.size() > 80000) stream.resize(80000);

  fuzz::PipeFeed feed(stream, fuzz::piece_sizes(stream.size(), pieces[0], pieces[1]));
  std::atomic<bool> connected{false};
  workspace_cli::ReaderError error;
  const std::optional<std::string> code = workspace_cli::read_connector_events(feed.take_read_end(), connected, error);
  const bool wrote_all = feed.finish();
  const std::optional<std::string> stored = **error.lock();

  const Outcome expected = model(stream);
  FUZZ_CHECK(code == expected.code);
  FUZZ_CHECK(connected.load() == expected.connected);
  FUZZ_CHECK(stored == expected.stored);
  // The end of the stream is an answer only once all of it was read.
  if (!code) FUZZ_CHECK(wrote_all);
  return 0;
}
