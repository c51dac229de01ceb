/*
 * Checks the UTF-8 helpers on well-formed, ill-formed and blank text given as raw bytes. Lossy
 * decoding is compared with the expected bytes and its output is fed back to the validator, while
 * the encoder and the reader are run against each other over the code point range. The white space
 * tests compare trimming, the blank check and the per-character test, so the three have to agree
 * on what counts as white space.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Inputs with an embedded NUL are built with an explicit length, since a plain literal would end
  // at the NUL. A letter such as z after a hex escape is no hex digit, so it ends the escape.
  const Case cases[] = {
      {.name = "ascii and multibyte kept", .in = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       .want = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {.name = "lone continuation", .in = "a\x80z", .want = "a" + r + "z"},
      {.name = "truncated three-byte is one subpart", .in = "\xE2\x82z", .want = r + "z"},
      {.name = "truncated at the end", .in = "ab\xF0\x9F\x98", .want = "ab" + r},
      {.name = "overlong two-byte lead", .in = "\xC0\xAF", .want = r + r},
      {.name = "surrogate", .in = "\xED\xA0\x80", .want = r + r + r},
      {.name = "above U+10FFFF", .in = "\xF4\x90\x80\x80", .want = r + r + r + r},
      {.name = "0xFF", .in = std::string("\xFF\xFE", 2), .want = r + r},
      {.name = "NUL kept", .in = std::string("a\0b", 3), .want = std::string("a\0b", 3)},
      {.name = "a path with a cut two-byte lead and a surrogate", .in = "/a\xC3(\xED\xA0\x80z",
       .want = "/a" + r + "(" + r + r + r + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = base::decode_utf8_lossy(c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(base::is_valid_utf8(out));
  }
}

// Every scalar value written and read back; surrogates and values past
// U+10FFFF write nothing.
TEST(Utf8CodePoints, WrittenAndReadBackWhole) {
  // The bound is inclusive so that 0x110000, the first value past the range, also takes the branch
  // that expects no output.
  for (std::uint32_t value = 0; value <= 0x110000; ++value) {
    const auto c = static_cast<char32_t>(value);
    std::string out;
    base::append_utf8(out, c);
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      ASSERT_TRUE(out.empty()) << std::hex << value;
      continue;
    }
    // The size steps up at the first value that needs another byte: 0x7FF takes 2 bytes, 0x800
    // takes 3 and 0x10000 takes 4.
    const std::size_t want_size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), want_size) << std::hex << value;
    ASSERT_TRUE(base::is_valid_utf8(out)) << std::hex << value;
    std::size_t pos = 0;
    ASSERT_EQ(base::next_code_point(out, pos), std::optional<char32_t>(c)) << std::hex << value;
    ASSERT_EQ(pos, out.size());
  }
  // A byte that starts no character is stepped over alone.
  for (const std::string bad : {"\xE2\x82z", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
    std::size_t pos = 0;
    // Here \xE2\x82z moves pos by one byte, although lossy decoding replaces the same two bytes
    // \xE2\x82 with a single mark.
    EXPECT_EQ(base::next_code_point(bad, pos), std::nullopt);
    EXPECT_EQ(pos, 1u);
  }
}

TEST(Utf8WhiteSpace, TrimsTheWhiteSpacePropertyAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {.name = "ascii", .in = " \t\n\r\v\fx y\n", .want = "x y"},
      {.name = "NEL NBSP ideographic", .in = "\xC2\x85\xC2\xA0x\xE3\x80\x80", .want = "x"},
      {.name = "en quad to hair space, LS, PS", .in = "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", .want = "x"},
      {.name = "NNBSP, MMSP, ogham", .in = "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80x", .want = "x"},
      {.name = "zero width space is not white space", .in = "\xE2\x80\x8Bx\xE2\x80\x8B",
       .want = "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {.name = "only white space", .in = " \n\xE3\x80\x80 ", .want = ""},
      {.name = "empty", .in = "", .want = ""},
      {.name = "inner white space kept", .in = "a \xC2\xA0 b", .want = "a \xC2\xA0 b"},
      {.name = "ill-formed byte stops the trim", .in = " \x80 ", .want = "\x80"},
      {.name = "lone continuation before trailing space", .in = "x\xA0 ", .want = "x\xA0"},
      {.name = "spaces around inner space", .in = "  a b  ", .want = "a b"},
      {.name = "NBSP and ideographic space", .in = "\xC2\xA0x\xE3\x80\x80", .want = "x"},
      {.name = "space and tab only", .in = " \t ", .want = ""},
      {.name = "trailing zero width space kept", .in = "x\xE2\x80\x8B", .want = "x\xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(base::trim_unicode_white_space(c.in)), c.want);
    // A text is blank exactly when trimming leaves nothing, so the empty string counts as blank
    // too.
    EXPECT_EQ(base::is_unicode_blank(c.in), c.want.empty());
  }
}

TEST(Utf8WhiteSpace, PropertyTable) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Several of these sit right beside a white space value, such as 0x08 before 0x09, 0x84 and 0x86
  // around 0x85, and 0x200B after 0x200A, so a range that is one too wide fails here.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(base::is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
