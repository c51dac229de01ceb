#pragma once
// The strict reader for JSON that comes from outside (pages, release
// servers, child programs): exactly one value, valid UTF-8, bounded nesting,
// repeated member names reported. Built on nlohmann's event (SAX) parser,
// which keeps no recursion of its own, so no input can exhaust the stack.
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// The error of a read that met a container nested deeper than allowed.
inline constexpr char kJsonNestingTooDeep[] = "nesting too deep";

struct JsonReadOptions {
  // A container nested deeper than this (the outermost one is depth 1)
  // fails the read with "nesting too deep".
  std::size_t max_depth = 128;
  // True: a repeated member name in any object fails the read.
  bool refuse_duplicate_keys = false;
  // True: a container nested deeper than max_depth does not fail the read;
  // it is read as null, its content skipped, and the document says so.
  bool skip_too_deep = false;
  // Added to every byte position an error names: the offset of `text` in a
  // larger text it was cut from.
  std::size_t position_base = 0;
};

struct JsonDocument {
  // Integers stay number_integer / number_unsigned; 1.0 and 1e0 are
  // number_float.
  nlohmann::json value;
  // Some object repeated a member name; the later value is kept.
  bool has_duplicate_keys = false;
  // With skip_too_deep: some container was nested too deep and read as null.
  bool skipped_too_deep = false;
};

// Exactly one JSON value with only ' ', '\t', '\n', '\r' around it. A UTF-8
// byte-order mark, empty input, trailing bytes, invalid UTF-8, a lone
// surrogate, a number out of the double range, or nesting deeper than
// max_depth fail. No exception leaves. The error text is a short English
// description of the fault that never quotes the input.
Result<JsonDocument> read_json(std::string_view text, const JsonReadOptions& options = {});

// The members of a JSON object text, each member's value read on its own,
// for a text whose members matter one by one: a member nobody asks for must
// not decide the fate of those that are asked for.
struct JsonMembers {
  // The value when it read whole. Otherwise, for an object, the members
  // whose value read well, a repeated name replacing the earlier value; for
  // a text that is no object, {}.
  nlohmann::json value = nlohmann::json::object();
  // The members whose value read_json refused (invalid UTF-8, a lone
  // surrogate, a number out of the double range), name and error, each
  // name once; the error's byte position is one in the whole text.
  std::vector<std::pair<std::string, std::string>> faults;
};

// Reads the text with read_json first; when that fails only inside a token
// or in depth (the text is JSON as written: its tokens and brackets are well
// formed), reads each member of an object on its own instead. A member whose
// name does not read, or whose value nests deeper than `max_depth` counts
// (the object being depth 1), is left out, as if absent. A text that is not
// JSON as written fails with read_json's error.
Result<JsonMembers> read_json_members(std::string_view text, std::size_t max_depth = 128);

// What read_json refuses before it parses: a byte-order mark, input that is
// empty or white space only, a NUL byte anywhere (the JSON library would take
// it for the end of the input).
Result<void> check_json_text(std::string_view text);

// True when `text` starts with EF BB BF.
bool has_byte_order_mark(std::string_view text);

// RFC 6901 look-up: "" is the root, "/a/0" a member and an element, "~0" and
// "~1" stand for '~' and '/'. nullptr when the pointer is malformed or names
// nothing (array indexes are decimal without leading zeros; "-" names nothing).
const nlohmann::json* json_pointer_find(const nlohmann::json& root, std::string_view pointer);

}  // namespace base
