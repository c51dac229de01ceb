#include "platform/bridge_message.h"

#include "base/url.h"

namespace platform::bridge {

namespace {
constexpr std::string_view kHelloPrefix = "hello\n";

// The text before the next line feed, taken off `text`.
std::optional<std::string_view> take_line(std::string_view& text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}
}  // namespace

std::optional<std::string_view> hello_href(std::string_view text) {
  if (!text.starts_with(kHelloPrefix)) return std::nullopt;
  return text.substr(kHelloPrefix.size());
}

std::optional<HandlerCalls> read_handler_calls(std::string_view text) {
  const auto document = take_line(text);
  if (!document) return std::nullopt;
  const auto key = take_line(text);
  if (!key) return std::nullopt;
  HandlerCalls out;
  out.document = parse_document(*document);
  out.key = std::string(*key);
  for (;;) {
    const size_t end = text.find(kRecordSeparator);
    std::string_view record = text.substr(0, end);
    const auto id = take_line(record);
    if (!id) return std::nullopt;
    const auto command = take_line(record);
    if (!command) return std::nullopt;
    out.calls.push_back(HandlerCall{std::string(*id), base::percent_decode(*command), std::string(record)});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

uint64_t parse_document(std::string_view text) {
  if (text.empty() || text.size() > 19) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace platform::bridge
