#include "workspace_cli/dialog_text.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace workspace_cli {
namespace {

TEST(EscapeBidiControls, WritesEveryEscapedCharacterAsFourLowerCaseDigits) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"arabic letter mark", "a\xD8\x9C" "b", "a\\u{061c}b"},
      {"left-to-right mark", "\xE2\x80\x8E", "\\u{200e}"},
      {"right-to-left mark", "\xE2\x80\x8F", "\\u{200f}"},
      {"embedding LRE", "\xE2\x80\xAA", "\\u{202a}"},
      {"embedding RLE", "\xE2\x80\xAB", "\\u{202b}"},
      {"pop directional formatting", "\xE2\x80\xAC", "\\u{202c}"},
      {"override LRO", "\xE2\x80\xAD", "\\u{202d}"},
      {"override RLO", "evil\xE2\x80\xAEtxt.exe", "evil\\u{202e}txt.exe"},
      {"isolate LRI", "\xE2\x81\xA6", "\\u{2066}"},
      {"isolate RLI", "\xE2\x81\xA7", "\\u{2067}"},
      {"isolate FSI", "\xE2\x81\xA8", "\\u{2068}"},
      {"pop directional isolate", "\xE2\x81\xA9", "\\u{2069}"},
      {"next line", "x\xC2\x85y", "x\\u{0085}y"},
      {"line separator", "x\xE2\x80\xA8y", "x\\u{2028}y"},
      {"paragraph separator", "x\xE2\x80\xA9y", "x\\u{2029}y"},
      {"several in a row", "\xE2\x80\xAE\xE2\x80\xAE\xC2\x85", "\\u{202e}\\u{202e}\\u{0085}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_bidi_controls(c.text), c.want);
  }
}

TEST(EscapeBidiControls, LeavesEverythingElseUnchanged) {
  const std::string kept[] = {
      "",
      "plain ASCII text",
      std::string("line\nfeed, tab\t, carriage\rreturn, nul\0byte", 42),
      "\xE6\x93\x8D\xE4\xBD\x9C\xE5\x86\x85\xE5\xAE\xB9",  // CJK
      "\xF0\x9F\x98\x80 emoji \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "\xE2\x80\xAF narrow no-break space (U+202F)",
      "\xE2\x80\x8D zero width joiner (U+200D)",
      "\xE2\x80\xA7 hyphenation point (U+2027)",
      "\xE2\x81\xAA inhibit symmetric swapping (U+206A)",
      "\xD8\x9B arabic semicolon (U+061B)",
      "\xC2\x84 and \xC2\x86 (U+0084, U+0086)",
      "\x7F delete",
      // Bytes that are not valid UTF-8 stay as they are, including broken
      // forms of the escaped characters.
      "\xE2\x80",
      "\xE2\x80 \xAE split by a space",
      "\xC2",
      "\xE0\x80\xAE overlong",
      "\xC0\x85 overlong next line",
      "\xED\xA0\x80 surrogate",
      "\xFF\xFE",
  };
  for (const auto& text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_bidi_controls(text), text);
  }
}

TEST(EscapeBidiControls, TruncatedSequenceBeforeAnEscapedCharacter) {
  // A stray lead byte does not swallow the character that follows it.
  EXPECT_EQ(escape_bidi_controls("\xE2\xE2\x80\xAE"), "\xE2\\u{202e}");
  EXPECT_EQ(escape_bidi_controls("\xE2\x80\xE2\x80\xAE"), "\xE2\x80\\u{202e}");
}

TEST(EscapeBidiChar, EscapesOnlyTheChosenCharacters) {
  EXPECT_EQ(escape_bidi_char(U'\u202E'), "\\u{202e}");
  EXPECT_EQ(escape_bidi_char(U'\u061C'), "\\u{061c}");
  EXPECT_EQ(escape_bidi_char(U'\u0085'), "\\u{0085}");
  EXPECT_EQ(escape_bidi_char(U'\u2029'), "\\u{2029}");
  EXPECT_EQ(escape_bidi_char(U'a'), "a");
  EXPECT_EQ(escape_bidi_char(U'\u202F'), "\xE2\x80\xAF");
  EXPECT_EQ(escape_bidi_char(U'\U0001F600'), "\xF0\x9F\x98\x80");
  EXPECT_EQ(escape_bidi_char(char32_t{0xD800}), "");
  EXPECT_EQ(escape_bidi_char(char32_t{0x110000}), "");
}

TEST(EscapeBidiControls, EscapesExactlyFifteenCharactersOfTheBasicPlane) {
  // Every character below U+10000 as UTF-8, one at a time: only the fifteen
  // chosen ones change, each into its \u{xxxx} form.
  int escaped = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    if (c < 0x800) {
      encoded = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      encoded = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
    }
    const std::string out = escape_bidi_controls(encoded);
    if (out != encoded) {
      ++escaped;
      char want[16];
      std::snprintf(want, sizeof want, "\\u{%04x}", static_cast<unsigned>(c));
      EXPECT_EQ(out, want);
      EXPECT_TRUE(is_dialog_escaped_char(c));
    } else {
      EXPECT_FALSE(is_dialog_escaped_char(c)) << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(escaped, 15);
}

}  // namespace
}  // namespace workspace_cli
