/*
 * Tests and rewrites untrusted-looking text by walking it as UTF-8 code points. The loops share
 * one cursor, next_cp, which moves their index on by at least one byte per call, so they end on
 * any input. Bytes it cannot decode come back as U+FFFD, which none of the white, control or bidi
 * classes contains, so these tests treat them as visible text. No state is kept between calls.
 */
#include "workspace_cli/import_interim.h"

#include <sodium.h>

#include <cstdint>

#include "base/url.h"

namespace workspace_cli::interim {
namespace {

// Decodes the code point at `i`; a byte that does not start a valid sequence
// counts as one code point U+FFFD of length 1.
uint32_t next_cp(std::string_view t, size_t& i) {
  const auto c = static_cast<unsigned char>(t[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 are left to the last branch, since they could only begin overlong
    // forms of ASCII.
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end gives up one byte at a time: a final E2 82 has two bytes left
  // where three are needed, so it yields U+FFFD twice. The subtraction cannot wrap while callers
  // keep i below the size.
  if (t.size() - i < len) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(t[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Consumes the lead byte alone, so the byte that broke the sequence is read afresh: C3 41
      // gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    // Six payload bits per continuation byte: E2 80 AE goes 0x2, 0x80, 0x202E.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}
bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool is_bidi(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool is_bounded_text(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  bool non_white = false;
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = next_cp(text, i);
    if (is_control(cp)) return false;
    // Stays false for an empty text, which is therefore refused just like a blank one.
    if (!is_white(cp)) non_white = true;
  }
  return non_white;
}

bool has_bidi_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_bidi(next_cp(text, i))) return true;
  }
  return false;
}

bool is_valid_entry_name(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // A name cannot start with punctuation, so "-x" and ".." fail although both characters are
  // allowed later on.
  if (!alnum(text[0])) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool validate_endpoint_base_url(std::string_view text) {
  bool non_white = false;
  for (size_t i = 0; i < text.size();) {
    if (!is_white(next_cp(text, i))) non_white = true;
  }
  if (!non_white || text.size() > 2048) return false;
  // Runs on the raw text before url_parse, so the refusal does not depend on what parsing does
  // with such characters.
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = next_cp(text, i);
    if (is_control(cp) || is_bidi(cp)) return false;
  }
  auto url = base::url_parse(text);
  if (!url) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (!url->host || url->host->empty()) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  // Tests presence, not content: a query or fragment that is present but empty is refused too.
  return !url->query && !url->fragment;
}

std::string desktop_key_variable_name(std::string_view endpoint_name) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(endpoint_name.data()), endpoint_name.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "MORVANE_DESKTOP_KEY_";
  // The result has a fixed length of 84 characters, a prefix of 20 and 64 hex digits, whatever
  // characters the endpoint name holds.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string escape_bidi_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const uint32_t cp = next_cp(text, i);
    if (is_bidi(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      out += "}";
    } else {
      // Copies the source bytes, not the decoded value, so undecodable bytes pass through
      // unchanged.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool has_byte_order_mark(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace workspace_cli::interim
