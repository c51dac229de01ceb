#include "base/json_writer.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether `c` stands for itself inside a JSON string.
constexpr bool plain_in_string(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The escape of a byte that does not stand for itself.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// The first byte at or after `p` that does not stand for itself, or `end`.
// Sets `high` when a byte above 0x7F was passed on the way.
const char* next_escape(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes above 0x7F are negative to the signed comparison: the sign
    // bits take them out of the control bytes.
    const int sign = _mm_movemask_epi8(v);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int stop = _mm_movemask_epi8(special) & ~sign;
    if (stop != 0) {
      const int at = __builtin_ctz(static_cast<unsigned>(stop));
      if ((sign & ((1 << at) - 1)) != 0) high = true;
      return p + at;
    }
    if (sign != 0) high = true;
    p += 16;
  }
#endif
  // Eight bytes at a time while they are all plain ASCII (most keys and
  // short texts): the test may take a plain word for a special one, never
  // the other way, and such a word is then read a byte at a time.
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const uint64_t quotes = v ^ (kOnes * '"');
    const uint64_t backslashes = v ^ (kOnes * '\\');
    const uint64_t special = ((v - kOnes * 0x20) | (quotes - kOnes) | (backslashes - kOnes)) & ~v & kHighs;
    if ((special | (v & kHighs)) != 0) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!plain_in_string(c)) return p;
    if (c >= 0x80) high = true;
  }
  return p;
}

// The UTF-8 check of a text that holds a byte above 0x7F: a long one with
// vectors, a short one a character at a time.
bool valid_utf8(std::string_view text) {
  if (text.size() < 64) return is_valid_utf8(text);
  return simdjson::validate_utf8(text.data(), text.size());
}

// `text` escaped for the inside of a JSON string, appended to `out` in runs
// of the bytes that stand for themselves. True when a byte above 0x7F was
// among them.
bool append_escaped_chars(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool high = false;
  for (;;) {
    const char* const stop = next_escape(p, end, high);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) return high;
    append_escape(out, static_cast<unsigned char>(*stop));
    p = stop + 1;
  }
}

// The code point of the three-byte form of a UTF-16 surrogate (U+D800 to
// U+DFFF) at `text[i]`, which well-formed UTF-8 never holds; 0 when there is
// none.
char32_t encoded_surrogate_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b0 != 0xED || (b1 & 0xE0) != 0xA0 || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000 | static_cast<char32_t>((b1 & 0x3F) << 6) | static_cast<char32_t>(b2 & 0x3F);
}

// `text` as a JSON string with its ill-formed bytes replaced by U+FFFD, or,
// when `keep_surrogates`, the three-byte forms of surrogates written as
// \u escapes.
std::string quote_lossy(std::string_view text, bool keep_surrogates) {
  std::string out;
  if (append_json_string(out, text)) return out;
  out.reserve(text.size() + 8);
  out.push_back('"');
  std::size_t run = 0;  // the start of the text not yet written
  for (std::size_t i = 0; keep_surrogates && i < text.size(); ++i) {
    const char32_t surrogate = encoded_surrogate_at(text, i);
    if (surrogate == 0) continue;
    append_escaped_chars(out, decode_utf8_lossy(text.substr(run, i - run)));
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(surrogate >> shift) & 0xF]);
    i += 2;
    run = i + 1;
  }
  append_escaped_chars(out, decode_utf8_lossy(text.substr(run)));
  out.push_back('"');
  return out;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out.push_back('"');
  // Only a text with a byte above 0x7F can be ill-formed: the check runs
  // once such a byte was seen, and takes back what was written.
  if (append_escaped_chars(out, text) && !valid_utf8(text)) {
    out.resize(start);
    return false;
  }
  out.push_back('"');
  return true;
}

std::string json_quote_lossy(std::string_view text) { return quote_lossy(text, false); }

std::string json_quote_error_text(std::string_view text) { return quote_lossy(text, true); }

JsonWriter::JsonWriter() { out_.reserve(128); }

void JsonWriter::reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  if (!append_json_string(out_, name) && error_.empty()) error_ = "invalid UTF-8 in an object key";
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  if (!append_json_string(out_, text)) {
    if (error_.empty()) error_ = "invalid UTF-8 in a string value";
    out_ += "\"\"";
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::string* text) {
  return text == nullptr ? null() : string(*text);
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw_owned(std::string json) {
  if (!out_.empty()) return raw(json);
  out_ = std::move(json);
  need_comma_ = true;
  return *this;
}

Result<std::string> JsonWriter::finish() && {
  if (!error_.empty()) return Error{error_};
  return std::move(out_);
}

}  // namespace base
