/*
 * Checks the ASCII character helpers against the C library's functions for all 256 byte values,
 * then the case-folding string helpers on chosen texts. Bytes from 0x80 up must belong to no class
 * and pass through unchanged.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

namespace {

namespace ascii = base::ascii;

// Every byte agrees with the C locale's classes below 0x80 and is in no class
// from 0x80 up.
TEST(Ascii, ClassesMatchTheCLocaleAndStopAtAscii) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Where char is signed, 0x80 becomes -128, so the helpers are also tried with negative values.
    // The C functions get b itself, as they need a non-negative argument.
    const char c = static_cast<char>(b);
    if (b < 0x80) {
      // The C functions answer any non-zero number for yes, hence the comparison with 0.
      EXPECT_EQ(ascii::is_digit(c), std::isdigit(b) != 0);
      EXPECT_EQ(ascii::is_alpha(c), std::isalpha(b) != 0);
      EXPECT_EQ(ascii::is_alnum(c), std::isalnum(b) != 0);
      EXPECT_EQ(ascii::is_hex_digit(c), std::isxdigit(b) != 0);
      EXPECT_EQ(ascii::is_upper(c), std::isupper(b) != 0);
      EXPECT_EQ(ascii::is_lower(c), std::islower(b) != 0);
      EXPECT_EQ(ascii::is_space(c), std::isspace(b) != 0);
      EXPECT_EQ(ascii::to_lower(c), static_cast<char>(std::tolower(b)));
      EXPECT_EQ(ascii::to_upper(c), static_cast<char>(std::toupper(b)));
      EXPECT_EQ(ascii::is_lower_hex(c), std::isdigit(b) || (b >= 'a' && b <= 'f'));
    } else {
      EXPECT_FALSE(ascii::is_alnum(c) || ascii::is_hex_digit(c) || ascii::is_space(c));
      EXPECT_EQ(ascii::to_lower(c), c);
      EXPECT_EQ(ascii::to_upper(c), c);
    }
  }
  EXPECT_EQ(ascii::hex_digit_value('F'), 15);
  EXPECT_EQ(ascii::hex_digit_value('a'), 10);
  EXPECT_EQ(ascii::hex_digit_value('g'), -1);
}

TEST(Ascii, FoldsCaseOfAsciiOnly) {
  // The literal is split because the C of "CHER" would otherwise be read as a further hex digit of
  // \x9C.
  EXPECT_EQ(ascii::to_lower("HTTPS://B\xC3\x9C" "CHER.Example"), "https://b\xC3\x9C" "cher.example");
  EXPECT_TRUE(ascii::equals_ignore_case("Content-Type", "content-TYPE"));
  // Upper- and lower-case u-umlaut differ in their second byte, 9C against BC, and are not folded.
  EXPECT_FALSE(ascii::equals_ignore_case("\xC3\x9C", "\xC3\xBC"));
  EXPECT_FALSE(ascii::equals_ignore_case("ab", "abc"));
  EXPECT_TRUE(ascii::starts_with_ignore_case("HTTPS://x", "https://"));
  EXPECT_FALSE(ascii::starts_with_ignore_case("http", "https://"));
  static_assert(ascii::equals_ignore_case("ABC", "abc"));
}

}  // namespace
