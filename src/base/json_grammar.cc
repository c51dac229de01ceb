/*
 * Finds where JSON tokens and values end by moving an index forward. Each scanner takes a position
 * and gives the one just past what it accepted, or kNotJson, which has to be tested before the
 * result serves as an index. value_end drives the rest and holds the open brackets in a string, so
 * nesting costs heap and not call stack.
 */
#include "base/json_grammar.h"

#include <string>

namespace base::json_grammar {
namespace {

// At least one digit is required, which is how "-", "1." and "1e" are refused.
std::size_t digits_end(std::string_view t, std::size_t i) {
  const std::size_t start = i;
  while (i < t.size() && ascii::is_digit(t[i])) ++i;
  return i == start ? kNotJson : i;
}

// The end of the number token at i, of any size.
std::size_t number_end(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" the token ends after the 0, and the stray 1 is left for
  // the caller to refuse.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if ((i = digits_end(t, i)) == kNotJson) {
    return kNotJson;
  }
  if (i < t.size() && t[i] == '.' && (i = digits_end(t, i + 1)) == kNotJson) return kNotJson;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if ((i = digits_end(t, i)) == kNotJson) return kNotJson;
  }
  return i;
}

// Reads t[i] unchecked, so i must be below t.size().
std::size_t scalar_end(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '-' || ascii::is_digit(c)) return number_end(t, i);
  for (std::string_view word : {"true", "false", "null"}) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal.
    if (t.substr(i, word.size()) == word) return i + word.size();
  }
  return kNotJson;
}

// After an object's '{' or ',' at i: the member's name and its ':', up to
// the value.
std::size_t past_name(std::string_view t, std::size_t i) {
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != '"') return kNotJson;
  if ((i = string_end(t, i)) == kNotJson) return kNotJson;
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != ':') return kNotJson;
  return i + 1;
}

}  // namespace

std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNotJson;
    if (c != '\\') continue;
    if (++i >= t.size()) return kNotJson;
    switch (t[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (++i >= t.size() || !ascii::is_hex_digit(t[i])) return kNotJson;
        }
        break;
      default:
        return kNotJson;
    }
  }
  return kNotJson;
}

// The open containers are a text of '{' and '['.
std::size_t value_end(std::string_view t, std::size_t i) {
  std::string open;
  // Each round starts where a value is expected, with `open` holding the containers around it.
  for (;;) {
    i = skip_blanks(t, i);
    if (i >= t.size()) return kNotJson;
    const char c = t[i];
    bool closed = false;  // the value at i is complete
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skip_blanks(t, i + 1);
      if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
        closed = true;
      } else if (c == '{' && (i = past_name(t, i)) == kNotJson) {
        return kNotJson;
      }
    } else {
      if ((i = scalar_end(t, i)) == kNotJson) return kNotJson;
      closed = true;
    }
    // After a complete value: close what it ends, or go to the next one.
    while (closed) {
      if (open.empty()) return i;
      i = skip_blanks(t, i);
      if (i >= t.size()) return kNotJson;
      const bool in_object = open.back() == '{';
      if (t[i] == (in_object ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      if (t[i] != ',') return kNotJson;
      ++i;
      if (in_object && (i = past_name(t, i)) == kNotJson) return kNotJson;
      // A comma demands another value, so the ] in [1,] reaches scalar_end and fails.
      closed = false;
    }
  }
}

}  // namespace base::json_grammar
