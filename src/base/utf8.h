#pragma once
#include <string>
#include <optional>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// One code point of well-formed UTF-8 at `text[pos]`, advancing `pos`;
// nullopt (and `pos` past the bad byte) for anything else. `pos` must be
// inside `text`.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`. A surrogate or a value above U+10FFFF is no
// character and adds nothing.
void append_utf8(std::string& out, char32_t c);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart (the longest
// prefix of a sequence that could still have become well-formed, or one bad
// byte) becomes U+FFFD; everything else is copied unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without the White_Space characters at both ends. Trimming stops at
// the first byte, from either end, that does not start a well-formed
// character, so ill-formed input is never cut into.
std::string_view trim_unicode_white_space(std::string_view text);

// True when `text` is empty or only White_Space characters.
bool is_unicode_blank(std::string_view text);

}  // namespace base
