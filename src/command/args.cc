#include "command/args.h"

#include <charconv>
#include <system_error>

namespace command {
namespace {

// The decimal form of `v`, without an exponent: the shortest digits that
// read back to the same double, written out with the zeros their place
// needs, and ".0" when there is no fraction ("5.0", "0.0000001", "-0.0").
std::string float_text(double v) {
  // Shortest round trip in scientific form: "[-]d[.ddd]e(+|-)xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan: no JSON value holds them
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.<digits> times ten to the power `point`.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string state_not_managed_error(std::string_view input_name, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(input_name).append("` on command `").append(command).append(
      "`. You must call `.manage()` before using this command");
  return out;
}

base::Result<const nlohmann::json*> arg_lookup(std::string_view command, std::string_view key, ArgsView args) {
  if (key.empty()) {
    return base::err("command " + std::string(command) + " has an argument with no name with a non-optional value");
  }
  if (args.is_bytes) {
    return base::err("command " + std::string(command) + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  if (args.json.is_object()) {
    auto it = args.json.find(std::string(key));
    if (it != args.json.end()) return &*it;
  }
  return base::err("command " + std::string(command) + " missing required key " + std::string(key));
}

base::Result<std::string> arg_string(std::string_view command, std::string_view key, ArgsView args) {
  auto found = arg_lookup(command, key, args);
  if (!found.ok()) return base::err(invalid_args(key, command, found.error()));
  const nlohmann::json& value = *found.value();
  if (!value.is_string()) {
    return base::err(invalid_args(key, command, "invalid type: " + describe_json_value(value) + ", expected a string"));
  }
  return value.get<std::string>();
}

base::Result<std::vector<std::string>> arg_string_list(std::string_view command, std::string_view key,
                                                       ArgsView args) {
  auto found = arg_lookup(command, key, args);
  if (!found.ok()) return base::err(invalid_args(key, command, found.error()));
  const nlohmann::json& value = *found.value();
  if (!value.is_array()) {
    return base::err(invalid_args(key, command, "invalid type: " + describe_json_value(value) + ", expected a sequence"));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) {
      return base::err(
          invalid_args(key, command, "invalid type: " + describe_json_value(element) + ", expected a string"));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace command
