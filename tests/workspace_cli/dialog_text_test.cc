#include "workspace_cli/dialog_text.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_cli/dialog_values.h"

namespace workspace_cli {
namespace {

using workspace_cli_test::escape_texts;
using workspace_cli_test::span_texts;
using workspace_cli_test::value_texts;

TEST(EscapeBidiControls, WritesEveryEscapedCharacterAsItsCodePoint) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {.name = "arabic letter mark", .text = "a\xD8\x9C" "b", .want = "a\\u{061c}b"},
      {.name = "left-to-right mark", .text = "\xE2\x80\x8E", .want = "\\u{200e}"},
      {.name = "right-to-left mark", .text = "\xE2\x80\x8F", .want = "\\u{200f}"},
      {.name = "embedding LRE", .text = "\xE2\x80\xAA", .want = "\\u{202a}"},
      {.name = "embedding RLE", .text = "\xE2\x80\xAB", .want = "\\u{202b}"},
      {.name = "pop directional formatting", .text = "\xE2\x80\xAC", .want = "\\u{202c}"},
      {.name = "override LRO", .text = "\xE2\x80\xAD", .want = "\\u{202d}"},
      {.name = "override RLO", .text = "evil\xE2\x80\xAEtxt.exe", .want = "evil\\u{202e}txt.exe"},
      {.name = "isolate LRI", .text = "\xE2\x81\xA6", .want = "\\u{2066}"},
      {.name = "isolate RLI", .text = "\xE2\x81\xA7", .want = "\\u{2067}"},
      {.name = "isolate FSI", .text = "\xE2\x81\xA8", .want = "\\u{2068}"},
      {.name = "pop directional isolate", .text = "\xE2\x81\xA9", .want = "\\u{2069}"},
      {.name = "next line", .text = "x\xC2\x85y", .want = "x\\u{0085}y"},
      {.name = "line separator", .text = "x\xE2\x80\xA8y", .want = "x\\u{2028}y"},
      {.name = "paragraph separator", .text = "x\xE2\x80\xA9y", .want = "x\\u{2029}y"},
      {.name = "several in a row", .text = "\xE2\x80\xAE\xE2\x80\xAE\xC2\x85", .want = "\\u{202e}\\u{202e}\\u{0085}"},
      // Characters that show as blank space or as nothing, so that no run of
      // them can push a value's tail onto a line of its own.
      // White_Space, but the space and the controls U+0009..U+000D.
      {.name = "no-break space", .text = "a\xC2\xA0" "b", .want = "a\\u{00a0}b"},
      {.name = "ogham space mark", .text = "\xE1\x9A\x80", .want = "\\u{1680}"},
      {.name = "en quad", .text = "\xE2\x80\x80", .want = "\\u{2000}"},
      {.name = "hair space", .text = "\xE2\x80\x8A", .want = "\\u{200a}"},
      {.name = "narrow no-break space", .text = "\xE2\x80\xAF", .want = "\\u{202f}"},
      {.name = "medium mathematical space", .text = "\xE2\x81\x9F", .want = "\\u{205f}"},
      {.name = "ideographic space", .text = "\xE3\x80\x80", .want = "\\u{3000}"},
      // Default_Ignorable_Code_Point.
      {.name = "soft hyphen", .text = "\xC2\xAD", .want = "\\u{00ad}"},
      {.name = "combining grapheme joiner", .text = "\xCD\x8F", .want = "\\u{034f}"},
      {.name = "hangul choseong filler", .text = "\xE1\x85\x9F", .want = "\\u{115f}"},
      {.name = "hangul jungseong filler", .text = "\xE1\x85\xA0", .want = "\\u{1160}"},
      {.name = "khmer vowel inherent aq", .text = "\xE1\x9E\xB4", .want = "\\u{17b4}"},
      {.name = "mongolian free variation selector one", .text = "\xE1\xA0\x8B", .want = "\\u{180b}"},
      {.name = "mongolian vowel separator", .text = "\xE1\xA0\x8E", .want = "\\u{180e}"},
      {.name = "mongolian free variation selector four", .text = "\xE1\xA0\x8F", .want = "\\u{180f}"},
      {.name = "zero width space", .text = "\xE2\x80\x8B", .want = "\\u{200b}"},
      {.name = "zero width joiner", .text = "\xE2\x80\x8D", .want = "\\u{200d}"},
      {.name = "word joiner", .text = "\xE2\x81\xA0", .want = "\\u{2060}"},
      {.name = "unassigned U+2065", .text = "\xE2\x81\xA5", .want = "\\u{2065}"},
      {.name = "inhibit symmetric swapping", .text = "\xE2\x81\xAA", .want = "\\u{206a}"},
      {.name = "nominal digit shapes", .text = "\xE2\x81\xAF", .want = "\\u{206f}"},
      {.name = "hangul filler", .text = "\xE3\x85\xA4", .want = "\\u{3164}"},
      {.name = "variation selector 1", .text = "\xEF\xB8\x80", .want = "\\u{fe00}"},
      {.name = "variation selector 16", .text = "\xE2\x9D\xA4\xEF\xB8\x8F", .want = "\xE2\x9D\xA4\\u{fe0f}"},
      {.name = "zero width no-break space", .text = "\xEF\xBB\xBF", .want = "\\u{feff}"},
      {.name = "halfwidth hangul filler", .text = "\xEF\xBE\xA0", .want = "\\u{ffa0}"},
      {.name = "unassigned U+FFF0", .text = "\xEF\xBF\xB0", .want = "\\u{fff0}"},
      {.name = "unassigned U+FFF8", .text = "\xEF\xBF\xB8", .want = "\\u{fff8}"},
      {.name = "shorthand format letter overlap", .text = "\xF0\x9B\xB2\xA0", .want = "\\u{1bca0}"},
      {.name = "shorthand format up step", .text = "\xF0\x9B\xB2\xA3", .want = "\\u{1bca3}"},
      {.name = "musical symbol begin beam", .text = "\xF0\x9D\x85\xB3", .want = "\\u{1d173}"},
      {.name = "musical symbol end phrase", .text = "\xF0\x9D\x85\xBA", .want = "\\u{1d17a}"},
      {.name = "unassigned U+E0000", .text = "\xF3\xA0\x80\x80", .want = "\\u{e0000}"},
      {.name = "language tag", .text = "\xF3\xA0\x80\x81", .want = "\\u{e0001}"},
      {.name = "tag latin small letter a", .text = "\xF3\xA0\x81\xA1", .want = "\\u{e0061}"},
      {.name = "variation selector 256", .text = "\xF3\xA0\x87\xAF", .want = "\\u{e01ef}"},
      {.name = "unassigned U+E0FFF", .text = "\xF3\xA0\xBF\xBF", .want = "\\u{e0fff}"},
      // Neither, yet blank.
      {.name = "braille pattern blank", .text = "\xE2\xA0\x80", .want = "\\u{2800}"},
      {.name = "a name padded to wrap its tail onto a line of its own",
       .text = "Alpha" + [] {
         // Forty blanks of three bytes each become forty escapes of eight characters, 120 bytes
         // growing to 320. The padding then shows as text, and the label-like tail after it can't
         // pass for a line of the dialog's own.
         std::string pad;
         for (int i = 0; i < 40; ++i) pad += "\xE2\xA0\x80";
         return pad;
       }() + "\xE6\x9C\xAC\xE6\x9C\xBA\xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x9A/home/u/safe",
       .want = "Alpha" + [] {
         std::string pad;
         for (int i = 0; i < 40; ++i) pad += "\\u{2800}";
         return pad;
       }() + "\xE6\x9C\xAC\xE6\x9C\xBA\xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x9A/home/u/safe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole string also catches text lost around an escape, such as the txt.exe that
    // follows the override.
    EXPECT_EQ(escape_bidi_controls(c.text), c.want);
  }
}

// Holds the set from the outside: U+2800 is escaped but U+2801 is kept, U+FFF8 is escaped but
// U+FFF9 is kept, so a range grown by one character at such an edge fails here. Malformed bytes
// must come back unchanged too, neither dropped nor replaced.
TEST(EscapeBidiControls, LeavesEverythingElseUnchanged) {
  // The length 42 given with the control characters counts the nul inside the literal. Without it
  // the string would end before the nul, at 37 characters, and the bytes behind it would go
  // untested. It has to change with the text.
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
  // Here the unfinished form is two bytes long. Both are kept, and decoding starts afresh at the
  // second E2, which opens a complete U+202E.
  EXPECT_EQ(escape_bidi_controls("\xE2\x80\xE2\x80\xAE"), "\xE2\x80\\u{202e}");
}

// The single-character form takes a code point and returns text: the escape for a chosen
// character, otherwise the character's own UTF-8, as for U+2801, which comes back as E2 A0 81.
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
  // The sweep starts where UTF-8 needs more than one byte; ASCII is covered by the loop at the
  // end.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 encoding, so there is no well-formed input to build for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    // Encodes by hand, so the check does not lean on the code under test. U+0085 takes two bytes:
    // 0x85 >> 6 is 2, giving C2, and the low six bits are 5, giving 85.
    if (c < 0x800) {
      encoded = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      // Three bytes: for U+2800 the top part is 2, giving E2, the middle six bits are 0x20, giving
      // A0, and the low six are 0, giving 80.
      encoded = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      // Four bytes: U+E0001 gives F3 A0 80 81, the same bytes as the language tag in the table
      // above.
      encoded = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    const std::string out = escape_bidi_controls(encoded);
    // A changed output marks the character as escaped, and the predicate must agree in both
    // branches. If the two drift apart, the character at fault is reported.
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
  // The agreement checked in the loop would still hold if both functions lost or gained the same
  // character. The total, 4194, catches that, so a deliberate change to the set must change this
  // sum.
  EXPECT_EQ(escaped, 19 + 4174 + 1);
  // The space, the tab and the line feed are white space too, yet the predicate must turn them
  // down with the rest of ASCII.
  for (char32_t c = 0; c < 0x80; ++c) EXPECT_FALSE(is_dialog_escaped_char(c)) << static_cast<unsigned>(c);
}

// Each escape a value shows has its place, inside its value, kept through
// another body taking it in and into the dialog, so that the view can show
// it left to right; the client's own words are not escaped and hold none.
TEST(DialogBody, EachEscapeKeepsItsPlaceInItsValue) {
  DialogBody inner("工具：");
  // The same U+2067 is escaped inside this value but stays raw in the label that the outer body
  // adds below.
  inner.add_value("\u05e2\u05d5\u05dc\u05dd\u2067").add(" (").add_value("a\u202eb\u200f").add(")\n");
  DialogBody body("名称：");
  // Taking in the inner body must shift its spans by the text already there. That text is 9 + 5 +
  // 5 = 19 bytes, so the inner value that began at 9 now begins at 28 and ends at 44, with its
  // escape at 36 to 44. The empty value adds no text and has no entry in the expected values.
  body.add_value("plain").add(" \u2067 ").add_value("").add(inner);
  // A single backslash puts the character itself into the text, as the label keeps it; a doubled
  // one spells out the eight visible characters of an escape.
  const std::string want_text = "名称：plain \u2067 工具：\u05e2\u05d5\u05dc\u05dd\\u{2067} (a\\u{202e}b\\u{200f})\n";
  const std::vector<std::string> want_values = {"plain", "\u05e2\u05d5\u05dc\u05dd\\u{2067}",
                                                "a\\u{202e}b\\u{200f}"};
  const std::vector<std::string> want_escapes = {"\\u{2067}", "\\u{202e}", "\\u{200f}"};
  EXPECT_EQ(body.text(), want_text);
  EXPECT_EQ(value_texts(body), want_values);
  EXPECT_EQ(escape_texts(body), want_escapes);
  for (const platform::TextSpan& e : body.escapes()) {
    bool inside = false;
    // Ends are exclusive and may coincide: the first escape closes its value, so both end at 44.
    for (const platform::TextSpan& v : body.values()) inside = inside || (v.begin <= e.begin && e.end <= v.end);
    EXPECT_TRUE(inside) << "the escape at " << e.begin << " lies in no value";
  }

  platform::MessageDialog dialog;
  // The body is given up by this call, so its own text and spans are checked before it. The dialog
  // must carry the same text with spans that still cut out the same pieces.
  std::move(body).move_into(dialog);
  EXPECT_EQ(dialog.body, want_text);
  EXPECT_EQ(span_texts(dialog.body, dialog.values), want_values);
  EXPECT_EQ(span_texts(dialog.body, dialog.escapes), want_escapes);
}

}  // namespace
}  // namespace workspace_cli
