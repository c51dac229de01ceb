#pragma once
// A scanner of JSON as written: where a token or a whole value ends,
// checking only the grammar (tokens and brackets), never what a string's
// characters are or what a number's value is. The member-wise reader uses
// it to cut an object into its members. Pure functions; any thread; linear
// in the text, with no recursion.

#include <cstddef>
#include <string_view>

#include "base/ascii.h"

namespace base::json_grammar {

// What the scanners answer for a text that is not JSON as written there.
inline constexpr std::size_t kNotJson = std::string_view::npos;

// The first position at or after `i` that is no JSON blank.
inline std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && ascii::is_json_blank(t[i])) ++i;
  return i;
}

// The end of the string token at t[i] == '"': no raw control character, only
// the escapes JSON has.
std::size_t string_end(std::string_view t, std::size_t i);

// The end of the value starting at or after `i` (blanks first).
std::size_t value_end(std::string_view t, std::size_t i);

}  // namespace base::json_grammar
