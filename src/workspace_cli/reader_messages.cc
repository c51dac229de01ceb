/*
 * Builds the wording of messages about unacceptable input. The describe functions turn a value
 * into a short phrase, which the invalid type and invalid value messages take as their `found`
 * part; the remaining messages are assembled straight from names and lengths. Strings are escaped
 * on the way, so a quoted value cannot break the line or reorder the text around it. The position
 * suffix starts with a space, ready to be appended to a message.
 */
#include "workspace_cli/reader_messages.h"

#include <charconv>
#include <cstdint>

namespace workspace_cli {
namespace {

void append_hex_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const uint32_t digit = (cp >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

// Covers control characters, bidirectional controls and the line and paragraph separators U+2028
// and U+2029. Tab, line feed, carriage return and NUL also match, but the switch in
// describe_found_string gives them short escapes first.
bool escaped_as_code_point(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// The length of the UTF-8 sequence at `p` and its code point, or 0 when the
// bytes there are not one.
size_t decode_one(std::string_view text, size_t i, uint32_t& cp) {
  // The lead byte sets the length and the first bits, then each continuation byte adds six: C3 A9
  // starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. `i` must be inside the text. On a 0 return
  // `cp` may hold a partial value and must not be used.
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string describe_found_float(double value) {
  // Room for any double in fixed notation: the largest has 309 digits before the point, and the
  // smallest, 5e-324, has 324 after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("NaN");
  // A whole number prints without a point, so 1.0 comes out as "1" and is completed to "1.0". The
  // letters in the set keep "inf" and "nan" from gaining a ".0".
  if (text.find_first_of(".aAnN") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string describe_found_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode_one(text, i, cp);
    if (len == 0) {  // not UTF-8: shown byte by byte
      append_hex_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped_as_code_point(cp)) {
          append_hex_escape(out, cp);
        } else {
          // Copies the original bytes, so readable non-ASCII text stays as it was.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string describe_found_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    // Read as unsigned, since values above the int64_t maximum would not survive the signed
    // branch.
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return describe_found_float(value.get<double>());
    case nlohmann::json::value_t::string: return describe_found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Reached by the library's binary and discarded kinds.
    default: return "value";
  }
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string short_array_message(std::size_t length, const RecordNames& record) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  // The record's own length wording wins; its type wording is the fallback.
  out.append(record.length.empty() ? record.type : record.length);
  return out;
}

std::string long_array_message(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

std::string missing_field_message(std::string_view name) {
  std::string out = "missing field `";
  out.append(name).append("`");
  return out;
}

std::string duplicate_field_message(std::string_view name) {
  std::string out = "duplicate field `";
  out.append(name).append("`");
  return out;
}

std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> accepted) {
  std::string out = "unknown field `";
  out.append(key).append("`, ");
  // The wording follows the number of accepted names: none, `a` alone, "`a` or `b`", or "one of
  // `a`, `b`, `c`" from three up.
  if (accepted.size() == 0) return out + "there are no fields";
  out += "expected ";
  if (accepted.size() == 1) {
    out.append("`").append(*accepted.begin()).append("`");
    return out;
  }
  if (accepted.size() == 2) {
    out.append("`").append(*accepted.begin()).append("` or `").append(*(accepted.begin() + 1)).append("`");
    return out;
  }
  out += "one of ";
  bool first = true;
  for (std::string_view name : accepted) {
    if (!first) out += ", ";
    first = false;
    out.append("`").append(name).append("`");
  }
  return out;
}

std::string text_position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace workspace_cli
