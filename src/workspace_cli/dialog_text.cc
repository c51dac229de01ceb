#include "workspace_cli/dialog_text.h"

#include <cstddef>

namespace workspace_cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the well-formed UTF-8 sequence of two or three bytes at `i` (the
// escaped characters all lie below U+10000). Sets `length` to 0 when there is
// none, so the caller copies the byte as it is.
char32_t decode_short(std::string_view text, std::size_t i, std::size_t& length) {
  length = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char lead = byte(i);
  if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
    length = 2;
    return (char32_t{lead} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
  }
  if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
    const char32_t c = (char32_t{lead} & 0x0F) << 12 | (char32_t{byte(i + 1)} & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    length = 3;
    return c;
  }
  return 0;
}

}  // namespace

bool is_dialog_escaped_char(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

std::string escape_bidi_char(char32_t c) {
  std::string out;
  if (!is_dialog_escaped_char(c)) {
    append_utf8(out, c);
    return out;
  }
  out = "\\u{";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
  out.push_back('}');
  return out;
}

std::string escape_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    const char32_t c = static_cast<unsigned char>(text[i]) >= 0xC2 ? decode_short(text, i, length) : 0;
    if (length != 0 && is_dialog_escaped_char(c)) {
      out += escape_bidi_char(c);
      i += length;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace workspace_cli
