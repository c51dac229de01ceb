#pragma once
// The texts the page bridge's sending half posts to the web view's message
// handler, and the handler's replies, read and written without GTK. The
// posted texts come from the web process, which runs the page's content:
// outside input.
//
// - "hello\n<location of the document>": the document introduces itself.
// - "<document>\n<key>\n" and then one record per call, records separated by
//   kRecordSeparator: "<call id>\n<command, percent-encoded>\n<arguments>",
//   the arguments as JSON text (everything after the record's second line
//   feed, line feeds included). JSON text never holds the separator (a
//   control character that JSON escapes), and the sending half sends no
//   arguments that do.
// The reply to calls has one record per call, in order, separated the same
// way: "o<JSON>" or "e<JSON>" (the answer), "d" (no answer), "p" (answered
// later, on its own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bridge {

inline constexpr char kRecordSeparator = '\x1e';

struct HandlerCall {
  std::string id;
  std::string command;
  std::string body;
};

struct HandlerCalls {
  uint64_t document = 0;  // 0: the text named no document number
  std::string key;        // empty: the document was given no key
  std::vector<HandlerCall> calls;
};

// The document's location when `text` is an introduction.
std::optional<std::string_view> hello_href(std::string_view text);

// The calls of a text, or nothing when its first two lines are not complete
// or any record has fewer than two line feeds.
std::optional<HandlerCalls> read_handler_calls(std::string_view text);

// A document number as the bridge writes it: decimal digits, not 0, at most
// 19 of them; 0 for anything else.
uint64_t parse_document(std::string_view text);

// Whether `answer` (JSON text) can travel as one record of a reply.
inline bool fits_in_record(std::string_view answer) {
  return answer.find(kRecordSeparator) == std::string_view::npos;
}

}  // namespace platform::bridge
