#pragma once
// The one compact JSON writer of every reply: no white space, members in the
// order the caller writes them. Strings escape \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lower-case hex), and pass every other byte
// unchanged. A text that is not valid UTF-8 fails the writer; finish() then
// answers the error and no partial text leaves it.
//
// One thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base {

// Appends `text` as a JSON string to `out`. False (and nothing appended)
// when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// `text` as a JSON string; an invalid UTF-8 text has its bad bytes replaced
// by U+FFFD (for texts that must always be written).
std::string json_quote_lossy(std::string_view text);

// An error value for the page: as json_quote_lossy, except that the
// three-byte form of a UTF-16 surrogate (ED A0..BF 80..BF, how a lone
// surrogate of a page's text reaches the client, such as a command name)
// is written as its \u escape, so the page reads back the text it wrote.
std::string json_quote_error_text(std::string_view text);

class JsonWriter {
 public:
  JsonWriter();

  // Room for `bytes` more of text, made at once.
  void reserve(std::size_t bytes);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // An object member's name; the value follows with the next call.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& optional_string(const std::string* text);  // null when nullptr
  JsonWriter& boolean(bool value);
  JsonWriter& integer(int64_t value);
  JsonWriter& unsigned_integer(uint64_t value);
  JsonWriter& null();
  // A value that is already compact JSON text.
  JsonWriter& raw(std::string_view json);
  // The same, handed over: as the writer's whole text, its buffer becomes
  // the writer's own, uncopied.
  JsonWriter& raw_owned(std::string json);
  // A generic value, written as base/json_value_writer.h says; a value it
  // cannot write fails the writer.
  JsonWriter& value(const nlohmann::json& v);

  bool failed() const { return !error_.empty(); }
  // The text, or the writer's failure message.
  Result<std::string> finish() &&;

 private:
  void before_value();
  std::string out_;
  std::string error_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace base
