#pragma once
// The texts the page bridge's sending half posts to the web view's message
// handler, read without GTK. They come from the web process, which runs the
// page's content: outside input.
//
// - "hello\n<location of the document>": the document introduces itself.
// - "<document>\n<call id>\n<key>\n<command, percent-encoded>\n<arguments>":
//   one call, its arguments as JSON text (everything after the fourth line
//   feed, line feeds included).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::bridge {

struct HandlerCall {
  uint64_t document = 0;  // 0: the text named no document number
  std::string id;
  std::string key;  // empty: the document was given no key
  std::string command;
  std::string body;
};

// The document's location when `text` is an introduction.
std::optional<std::string_view> hello_href(std::string_view text);

// A call, or nothing when the text has fewer than four line feeds.
std::optional<HandlerCall> read_handler_call(std::string_view text);

// A document number as the bridge writes it: decimal digits, not 0, at most
// 19 of them; 0 for anything else.
uint64_t parse_document(std::string_view text);

}  // namespace platform::bridge
