#pragma once
// Making outside text safe to show in a dialog body: characters that reorder
// the text around them or start a new line in the label are written out as
// visible escapes, so a value cannot disguise itself or forge a line of the
// dialog's own text. Pure functions; any thread.

#include <string>
#include <string_view>

namespace workspace_cli {

// True for the characters escape_bidi_controls replaces: every bidirectional
// formatting character (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) and the line breakers U+0085, U+2028 and U+2029.
bool is_dialog_escaped_char(char32_t c);

// A copy of `text` in which each of those characters is written as "\u{xxxx}"
// with four lower-case hexadecimal digits ("\u{202e}", "\u{061c}"). Every other
// character, line feeds, other control characters, emoji and bytes that are
// not valid UTF-8 included, is copied unchanged.
std::string escape_bidi_controls(std::string_view text);

// "\u{202e}" for U+202E and the like; a character that is not escaped comes
// back as its own UTF-8 encoding (nothing for a value that is no character).
std::string escape_bidi_char(char32_t c);

}  // namespace workspace_cli
