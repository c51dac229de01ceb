/*
 * Builds the texts that report why JSON could not be read, each assembled from the found and
 * expected parts it is given. Names and descriptions go in exactly as passed. The position suffix
 * begins with a space, so it can be appended straight to another message.
 */
#include "command/record_names.h"

namespace command {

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
  // A record with an empty length text, such as kLocalApprovalRecord, is described by its type
  // text instead.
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
  // Clamped first, so the loop never reads past the end of the text.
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

}  // namespace command
