// The page bridge's handler texts: a call that reads splits the text into
// exactly its parts (the four fields hold no line feed, and the arguments
// are the rest, byte for byte), and no text is both a call and an
// introduction unless its first line reads "hello".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = platform::bridge::read_handler_call(text);
  if (call) {
    FUZZ_CHECK(call->id.find('\n') == std::string::npos);
    FUZZ_CHECK(call->key.find('\n') == std::string::npos);
    size_t at = 0;
    for (int i = 0; i < 4; ++i) at = text.find('\n', at) + 1;
    FUZZ_CHECK(text.substr(at) == call->body);
    const std::string_view first = text.substr(0, text.find('\n'));
    FUZZ_CHECK((call->document == 0) == (platform::bridge::parse_document(first) == 0));
    if (call->document != 0) FUZZ_CHECK(std::to_string(call->document).size() <= first.size());
  }
  const auto href = platform::bridge::hello_href(text);
  if (href) {
    FUZZ_CHECK(text.substr(0, 6) == "hello\n");
    FUZZ_CHECK(text.substr(6) == *href);
  }
  return 0;
}
