#include "base/utf8.h"

#include <gtest/gtest.h>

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
  const Case cases[] = {
      {"ascii and multibyte kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte is one subpart", "\xE2\x82z", r + "z"},
      {"truncated at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"overlong two-byte lead", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"0xFF", std::string("\xFF\xFE", 2), r + r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = base::decode_utf8_lossy(c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(base::is_valid_utf8(out));
  }
}

TEST(Utf8WhiteSpace, TrimsTheWhiteSpacePropertyAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t\n\r\v\fx y\n", "x y"},
      {"NEL NBSP ideographic", "\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},
      {"en quad to hair space, LS, PS", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"NNBSP, MMSP, ogham", "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80x", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"only white space", " \n\xE3\x80\x80 ", ""},
      {"empty", "", ""},
      {"inner white space kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"ill-formed byte stops the trim", " \x80 ", "\x80"},
      {"lone continuation before trailing space", "x\xA0 ", "x\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(base::trim_unicode_white_space(c.in)), c.want);
    EXPECT_EQ(base::is_unicode_blank(c.in), c.want.empty());
  }
}

TEST(Utf8WhiteSpace, PropertyTable) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(base::is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
