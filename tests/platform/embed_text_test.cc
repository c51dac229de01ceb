// Texts embedded at build time by morvane_embed_text: every byte value
// survives the generated source, one final line feed (and only one) is
// dropped, and a NUL byte follows the text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace embed_text_fixtures {
extern const std::string_view all_bytes;
extern const std::string_view no_final_newline;
extern const std::string_view empty;
extern const std::string_view lone_newline;
}  // namespace embed_text_fixtures

namespace {

std::string every_byte_value() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(EmbedText, KeepsTheFileBytesButOneFinalLineFeed) {
  struct Case {
    const char* file;
    std::string_view embedded;
    std::string expected;
  };
  const Case cases[] = {
      // Ends with "\r\n\n\n": the last line feed goes, the others stay.
      {.file = "all_bytes.bin", .embedded = embed_text_fixtures::all_bytes, .expected = every_byte_value() + "\r\n\n"},
      // Escapes, quotes and a trigraph stay as written.
      {.file = "no_final_newline.txt", .embedded = embed_text_fixtures::no_final_newline,
       .expected = "a\\b\"c'd\\x41?" "?="},
      {.file = "empty.txt", .embedded = embed_text_fixtures::empty, .expected = ""},
      {.file = "lone_newline.txt", .embedded = embed_text_fixtures::lone_newline, .expected = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(std::string(c.embedded), c.expected);
    EXPECT_EQ(c.embedded.data()[c.embedded.size()], '\0');
  }
}

}  // namespace
