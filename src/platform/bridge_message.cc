#include "platform/bridge_message.h"

#include "base/url.h"

namespace platform::bridge {

namespace {
constexpr std::string_view kHelloPrefix = "hello\n";
}  // namespace

std::optional<std::string_view> hello_href(std::string_view text) {
  if (!text.starts_with(kHelloPrefix)) return std::nullopt;
  return text.substr(kHelloPrefix.size());
}

std::optional<HandlerCall> read_handler_call(std::string_view text) {
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    field = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  HandlerCall call;
  call.document = parse_document(fields[0]);
  call.id = std::string(fields[1]);
  call.key = std::string(fields[2]);
  call.command = base::percent_decode(fields[3]);
  call.body = std::string(text);
  return call;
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
