// The argument readers over any JSON a page may send, against their rules:
// a look-up finds the member of that name of an object payload, or answers
// the text of its fault (no name, a bytes payload, a missing key); a string
// reader answers the member's text, a list reader the texts of an array of
// strings in order, and any other value is refused with the type message
// naming the value as the framework describes it. The keys tried are fixed
// ones and the payload's own member names.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/args.h"

namespace {

using nlohmann::json;

constexpr std::string_view kCommand = "fuzz_command";

// How the framework names a value in its messages.
std::string described(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point";  // checked on their own
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "";  // strings: checked on their own
  }
}

// Significant digits of a decimal text: no sign, point, exponent, or zeros
// before the first other digit or after the last.
std::string significant(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

void check_description(const json& v) {
  const std::string got = platform::describe_json_value(v);
  if (v.is_string()) {
    // "string " and the text as a JSON string.
    FUZZ_CHECK(got.starts_with("string "));
    const json quoted = json::parse(got.substr(7), nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(quoted.is_string() && quoted == v);
  } else if (v.is_number_float()) {
    // A plain decimal with digits on both sides of its point, never in
    // exponent form, that reads back
    // to the same double (its sign included) with the digits of the
    // shortest form that does.
    const double d = v.get<double>();
    FUZZ_CHECK(got.starts_with("floating point `") && got.ends_with("`"));
    const std::string number = got.substr(16, got.size() - 17);
    const std::size_t point = number.find('.');
    FUZZ_CHECK(number.find_first_not_of("-0123456789.") == std::string::npos && point != std::string::npos &&
               point > 0 && point + 1 < number.size());
    double back = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), back);
    FUZZ_CHECK(ec == std::errc() && end == number.data() + number.size());
    FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
    char shortest[64];
    const auto [stop, sec] = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    FUZZ_CHECK(sec == std::errc());
    FUZZ_CHECK(significant(number) == significant(std::string_view(shortest, static_cast<std::size_t>(stop - shortest))));
  } else {
    FUZZ_CHECK(got == described(v));
  }
}

std::string type_error(std::string_view key, const json& found, std::string_view expected) {
  return platform::invalid_args(key, kCommand,
                               "invalid type: " + platform::describe_json_value(found) + ", expected " +
                                   std::string(expected));
}

void check_key(const json& payload, bool is_bytes, const std::string& key) {
  const platform::Payload args = is_bytes ? platform::Payload::of_bytes("") : platform::Payload(payload);
  const std::string cmd(kCommand);
  // The look-up's own fault, if any.
  std::string fault;
  const json* member = nullptr;
  if (key.empty()) {
    fault = "command " + cmd + " has an argument with no name with a non-optional value";
  } else if (is_bytes) {
    fault = "command " + cmd + " expected a value for key " + key + " but the IPC call used a bytes payload";
  } else if (payload.is_object() && payload.contains(key)) {
    member = &payload.at(key);
  } else {
    fault = "command " + cmd + " missing required key " + key;
  }

  auto found = platform::arg_lookup(kCommand, key, args);
  if (member != nullptr) {
    FUZZ_CHECK(found.ok() && **found == *member);
  } else {
    FUZZ_CHECK(!found.ok() && found.error() == fault);
  }

  auto text = platform::arg_string(kCommand, key, args);
  auto list = platform::arg_string_list(kCommand, key, args);
  if (member == nullptr) {
    const std::string wrapped = platform::invalid_args(key, kCommand, fault);
    FUZZ_CHECK(!text.ok() && text.error() == wrapped);
    FUZZ_CHECK(!list.ok() && list.error() == wrapped);
    return;
  }
  check_description(*member);
  if (member->is_string()) {
    FUZZ_CHECK(text.ok() && *text == member->get<std::string>());
  } else {
    FUZZ_CHECK(!text.ok() && text.error() == type_error(key, *member, "a string"));
  }
  if (!member->is_array()) {
    FUZZ_CHECK(!list.ok() && list.error() == type_error(key, *member, "a sequence"));
    return;
  }
  std::vector<std::string> texts;
  const json* first_other = nullptr;
  for (const json& element : *member) {
    if (!element.is_string()) {
      first_other = &element;
      break;
    }
    texts.push_back(element.get<std::string>());
  }
  if (first_other == nullptr) {
    FUZZ_CHECK(list.ok() && *list == texts);
  } else {
    check_description(*first_other);
    FUZZ_CHECK(!list.ok() && list.error() == type_error(key, *first_other, "a string"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json payload = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  std::vector<std::string> keys = {"ns", "key", "value", "names", ""};
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end() && keys.size() < 16; ++it) keys.push_back(it.key());
  }
  for (bool is_bytes : {false, true}) {
    for (const std::string& key : keys) check_key(payload, is_bytes, key);
  }
  check_description(payload);
  return 0;
}
