#include "workspace_cli/dialog_text.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace workspace_cli {
namespace {

TEST(EscapeBidiControls, WritesEveryEscapedCharacterAsItsCodePoint) {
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
      // Characters that show as blank space or as nothing, so that no run of
      // them can push a value's tail onto a line of its own.
      // White_Space, but the space and the controls U+0009..U+000D.
      {"no-break space", "a\xC2\xA0" "b", "a\\u{00a0}b"},
      {"ogham space mark", "\xE1\x9A\x80", "\\u{1680}"},
      {"en quad", "\xE2\x80\x80", "\\u{2000}"},
      {"hair space", "\xE2\x80\x8A", "\\u{200a}"},
      {"narrow no-break space", "\xE2\x80\xAF", "\\u{202f}"},
      {"medium mathematical space", "\xE2\x81\x9F", "\\u{205f}"},
      {"ideographic space", "\xE3\x80\x80", "\\u{3000}"},
      // Default_Ignorable_Code_Point.
      {"soft hyphen", "\xC2\xAD", "\\u{00ad}"},
      {"combining grapheme joiner", "\xCD\x8F", "\\u{034f}"},
      {"hangul choseong filler", "\xE1\x85\x9F", "\\u{115f}"},
      {"hangul jungseong filler", "\xE1\x85\xA0", "\\u{1160}"},
      {"khmer vowel inherent aq", "\xE1\x9E\xB4", "\\u{17b4}"},
      {"mongolian free variation selector one", "\xE1\xA0\x8B", "\\u{180b}"},
      {"mongolian vowel separator", "\xE1\xA0\x8E", "\\u{180e}"},
      {"mongolian free variation selector four", "\xE1\xA0\x8F", "\\u{180f}"},
      {"zero width space", "\xE2\x80\x8B", "\\u{200b}"},
      {"zero width joiner", "\xE2\x80\x8D", "\\u{200d}"},
      {"word joiner", "\xE2\x81\xA0", "\\u{2060}"},
      {"unassigned U+2065", "\xE2\x81\xA5", "\\u{2065}"},
      {"inhibit symmetric swapping", "\xE2\x81\xAA", "\\u{206a}"},
      {"nominal digit shapes", "\xE2\x81\xAF", "\\u{206f}"},
      {"hangul filler", "\xE3\x85\xA4", "\\u{3164}"},
      {"variation selector 1", "\xEF\xB8\x80", "\\u{fe00}"},
      {"variation selector 16", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\\u{fe0f}"},
      {"zero width no-break space", "\xEF\xBB\xBF", "\\u{feff}"},
      {"halfwidth hangul filler", "\xEF\xBE\xA0", "\\u{ffa0}"},
      {"unassigned U+FFF0", "\xEF\xBF\xB0", "\\u{fff0}"},
      {"unassigned U+FFF8", "\xEF\xBF\xB8", "\\u{fff8}"},
      {"shorthand format letter overlap", "\xF0\x9B\xB2\xA0", "\\u{1bca0}"},
      {"shorthand format up step", "\xF0\x9B\xB2\xA3", "\\u{1bca3}"},
      {"musical symbol begin beam", "\xF0\x9D\x85\xB3", "\\u{1d173}"},
      {"musical symbol end phrase", "\xF0\x9D\x85\xBA", "\\u{1d17a}"},
      {"unassigned U+E0000", "\xF3\xA0\x80\x80", "\\u{e0000}"},
      {"language tag", "\xF3\xA0\x80\x81", "\\u{e0001}"},
      {"tag latin small letter a", "\xF3\xA0\x81\xA1", "\\u{e0061}"},
      {"variation selector 256", "\xF3\xA0\x87\xAF", "\\u{e01ef}"},
      {"unassigned U+E0FFF", "\xF3\xA0\xBF\xBF", "\\u{e0fff}"},
      // Neither, yet blank.
      {"braille pattern blank", "\xE2\xA0\x80", "\\u{2800}"},
      {"a name padded to wrap its tail onto a line of its own",
       "Alpha" + [] {
         std::string pad;
         for (int i = 0; i < 40; ++i) pad += "\xE2\xA0\x80";
         return pad;
       }() + "\xE6\x9C\xAC\xE6\x9C\xBA\xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x9A/home/u/safe",
       "Alpha" + [] {
         std::string pad;
         for (int i = 0; i < 40; ++i) pad += "\\u{2800}";
         return pad;
       }() + "\xE6\x9C\xAC\xE6\x9C\xBA\xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x9A/home/u/safe"},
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
      "space, tab\t, vertical tab\v, form feed\f",
      "\xE2\x80\xA7 hyphenation point (U+2027)",
      "\xD8\x9B arabic semicolon (U+061B)",
      "\xC2\x84 and \xC2\x86 (U+0084, U+0086)",
      // The neighbours of the escaped ranges.
      "\xC2\x9F\xC2\xA1\xC2\xAC\xC2\xAE (U+009F, U+00A1, U+00AC, U+00AE)",
      "\xE1\x85\x9E\xE1\x85\xA1 (U+115E, U+1161)",
      "\xE2\x80\x90 hyphen (U+2010), \xE2\x81\xB0 superscript zero (U+2070)",
      "\xE2\xA0\x81 braille dots-1 (U+2801)",
      "\xE3\x80\x81 ideographic comma (U+3001)",
      "\xE3\x85\xA3\xE3\x85\xA5 (U+3163, U+3165)",
      "\xEF\xB8\x90 (U+FE10), \xEF\xBE\xA1 (U+FFA1), \xEF\xBF\xB9 (U+FFF9), \xEF\xBF\xBD (U+FFFD)",
      "\xF0\x9B\xB2\xA4 (U+1BCA4), \xF0\x9D\x85\xB2 (U+1D172), \xF0\x9D\x85\xBB (U+1D17B)",
      "\xF3\xA1\x80\x80 (U+E1000)",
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
  EXPECT_EQ(escape_bidi_char(U'\u202F'), "\\u{202f}");
  EXPECT_EQ(escape_bidi_char(U'\U000E0001'), "\\u{e0001}");
  EXPECT_EQ(escape_bidi_char(U' '), " ");
  EXPECT_EQ(escape_bidi_char(U'\u2801'), "\xE2\xA0\x81");
  EXPECT_EQ(escape_bidi_char(U'\U0001F600'), "\xF0\x9F\x98\x80");
  EXPECT_EQ(escape_bidi_char(char32_t{0xD800}), "");
  EXPECT_EQ(escape_bidi_char(char32_t{0x110000}), "");
}

TEST(EscapeBidiControls, EscapesExactlyTheChosenCharactersOfEveryPlane) {
  // Every character above ASCII as UTF-8, one at a time: only the chosen
  // ones change, each into its \u{x} form: 19 White_Space characters, 4,174
  // default-ignorable ones and U+2800.
  int escaped = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    if (c < 0x800) {
      encoded = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      encoded = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      encoded = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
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
  EXPECT_EQ(escaped, 19 + 4174 + 1);
  for (char32_t c = 0; c < 0x80; ++c) EXPECT_FALSE(is_dialog_escaped_char(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace workspace_cli
