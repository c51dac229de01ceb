// The page bridge's handler texts: calls that read split the text into
// exactly their parts (each record of the text after the first two lines is
// one call, its id and arguments byte for byte, the last record the text's
// end), and no text is both calls and an introduction unless its first line
// reads "hello".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::bridge::kRecordSeparator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = platform::bridge::read_handler_calls(text);
  if (read) {
    FUZZ_CHECK(read->key.find('\n') == std::string::npos);
    const size_t first_end = text.find('\n');
    const std::string_view first = text.substr(0, first_end);
    std::string_view rest = text.substr(text.find('\n', first_end + 1) + 1);
    // Record by record, the parts are the raw text's.
    for (const auto& call : read->calls) {
      const size_t end = rest.find(kRecordSeparator);
      const std::string_view record = rest.substr(0, end);
      const size_t id_end = record.find('\n');
      const size_t name_end = record.find('\n', id_end + 1);
      FUZZ_CHECK(id_end != std::string_view::npos && name_end != std::string_view::npos);
      FUZZ_CHECK(record.substr(0, id_end) == call.id);
      FUZZ_CHECK(record.substr(name_end + 1) == call.body);
      FUZZ_CHECK(call.body.find(kRecordSeparator) == std::string::npos);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (&call == &read->calls.back()) FUZZ_CHECK(end == std::string_view::npos);
    }
    FUZZ_CHECK(!read->calls.empty());
    FUZZ_CHECK((read->document == 0) == (platform::bridge::parse_document(first) == 0));
    if (read->document != 0) FUZZ_CHECK(std::to_string(read->document).size() <= first.size());
  }
  const auto href = platform::bridge::hello_href(text);
  if (href) {
    FUZZ_CHECK(text.substr(0, 6) == "hello\n");
    FUZZ_CHECK(text.substr(6) == *href);
  }
  return 0;
}
