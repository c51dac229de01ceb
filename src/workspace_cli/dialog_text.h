#pragma once
// Making outside text safe to show in a dialog body: characters that reorder
// the text around them, start a new line in the label, or show as nothing
// but blank space or nothing at all are written out as visible escapes, so a
// value can neither disguise itself nor forge a line of the dialog's own
// text (forty blanks that are not spaces would wrap its tail onto a line of
// its own). Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"

namespace workspace_cli {

// True for the characters escape_bidi_controls replaces, three sets
// together:
// - the Unicode White_Space characters but the space U+0020 and the controls
//   U+0009..U+000D: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
//   U+2029, U+202F, U+205F, U+3000 (the line breakers U+0085, U+2028 and
//   U+2029 among them);
// - the Default_Ignorable_Code_Point characters (DerivedCoreProperties.txt),
//   every bidirectional formatting character among them (U+061C, U+200E,
//   U+200F, U+202A..U+202E, U+2066..U+2069), the Hangul fillers U+115F,
//   U+1160, U+3164 and U+FFA0, the joiners and the variation selectors;
// - U+2800, the blank Braille pattern, which fonts draw as blank space.
bool is_dialog_escaped_char(char32_t c);

// A copy of `text` in which each of those characters is written as "\u{x}",
// x its code point in lower-case hexadecimal of at least four digits
// ("\u{202e}", "\u{061c}", "\u{e0001}"). Every other character, the space,
// line feeds, other control characters, emoji and bytes that are not valid
// UTF-8 included, is copied unchanged.
std::string escape_bidi_controls(std::string_view text);

// "\u{202e}" for U+202E and the like; a character that is not escaped comes
// back as its own UTF-8 encoding (nothing for a value that is no character).
std::string escape_bidi_char(char32_t c);

// A dialog body as it is composed: the client's own words as they are, and
// each outside value escaped (escape_bidi_controls) with its place kept, and
// the place of each escape in it, so that the dialog can isolate every value
// from the words and values beside it and show every escape left to right
// (platform::MessageDialog::values and escapes). One thread at a time.
class DialogBody {
 public:
  DialogBody() = default;
  explicit DialogBody(std::string_view words) : text_(words) {}

  // The client's own words, shown as they are.
  DialogBody& add(std::string_view words);
  // One value from outside, escaped; an empty value adds nothing.
  DialogBody& add_value(std::string_view value);
  // Another body, its values with it.
  DialogBody& add(const DialogBody& other);

  const std::string& text() const { return text_; }
  const std::vector<platform::TextSpan>& values() const { return values_; }
  const std::vector<platform::TextSpan>& escapes() const { return escapes_; }

  // Hands the text, its values and escapes to `dialog`; the body is left
  // empty.
  void move_into(platform::MessageDialog& dialog) &&;

 private:
  std::string text_;
  std::vector<platform::TextSpan> values_;
  std::vector<platform::TextSpan> escapes_;
};

}  // namespace workspace_cli
