#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {
namespace {

struct Decoded {
  char32_t cp = 0;
  // Bytes taken: the character's length, or the maximal ill-formed subpart.
  std::size_t length = 1;
  bool valid = false;
};

// The character that starts at p[0]: a well-formed one, or the length of the
// maximal subpart that a decoder replaces by one U+FFFD.
Decoded decode_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return {c, 1, true};
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (int i = 1; i < len; ++i) {
    if (p + i >= end) return {0, static_cast<std::size_t>(i), false};
    const unsigned char b = p[i];
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {0, static_cast<std::size_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::size_t>(len), true};
}

}  // namespace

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

bool is_valid_utf8(std::string_view text) {
  // Past an ASCII byte, whole words of ASCII at a time (four while they
  // last); the rest a code point at a time. Fewer than a word left, the text's last word (which
  // overlaps bytes already checked) tells at once whether the rest is ASCII.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const auto word_at = [&](std::size_t at) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
  };
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    if (static_cast<unsigned char>(text[pos]) >= 0x80) {
      if (!next_code_point(text, pos)) return false;
      continue;
    }
    ++pos;
    while (pos + 4 * sizeof(uint64_t) <= size) {
      const uint64_t four = word_at(pos) | word_at(pos + 8) | word_at(pos + 16) | word_at(pos + 24);
      if ((four & kHighBits) != 0) break;
      pos += 4 * sizeof(uint64_t);
    }
    while (pos + sizeof(uint64_t) <= size) {
      if ((word_at(pos) & kHighBits) != 0) break;
      pos += sizeof(uint64_t);
    }
    const bool short_rest = pos + sizeof(uint64_t) > size && size >= sizeof(uint64_t);
    if (short_rest && (word_at(size - sizeof(uint64_t)) & kHighBits) == 0) return true;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    const Decoded d = decode_at(p, end);
    if (d.valid) {
      out.append(bytes.substr(static_cast<std::size_t>(p - begin), d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    p += d.length;
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* first = begin;
  while (first < end) {
    const Decoded d = decode_at(first, end);
    if (!d.valid || !is_unicode_white_space(d.cp)) break;
    first += d.length;
  }
  const auto* last = end;
  while (last > first) {
    // The start of the character that ends at `last`: at most three
    // continuation bytes back.
    const auto* start = last - 1;
    while (start > first && last - start < 4 && (*start & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(start, last);
    if (!d.valid || start + d.length != last || !is_unicode_white_space(d.cp)) break;
    last = start;
  }
  return text.substr(static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - first));
}

bool is_unicode_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const Decoded d = decode_at(begin + pos, begin + text.size());
  if (!d.valid) {
    ++pos;
    return std::nullopt;
  }
  pos += d.length;
  return d.cp;
}

}  // namespace base
