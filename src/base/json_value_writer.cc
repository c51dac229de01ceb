/*
 * Walks a parsed JSON value depth first and appends its compact text to a caller's string.
 * append_json_value drives the walk with a stack of iterators, passes non-containers to
 * append_scalar, and cuts the string back to its starting length on a fault. write_json_value runs
 * it on a fresh string; JsonWriter::value runs it on the writer's own buffer and keeps the comma
 * state in step.
 */
#include "base/json_value_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/json_writer.h"

namespace base {
namespace {

using nlohmann::json;

// One open container: where its iteration stands.
struct Frame {
  // Borrowed from the value being written, which must stay alive and unchanged during the walk.
  const json* container;
  json::const_iterator next;
};

bool fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// A scalar value; containers are handled by the caller.
bool append_scalar(std::string& out, const json& v, std::string* error) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return true;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case json::value_t::number_float:
      if (!append_json_double(out, v.get<double>())) return fail(error, "a number that is not finite");
      return true;
    case json::value_t::string:
      if (!append_json_string(out, v.get_ref<const std::string&>())) return fail(error, "invalid UTF-8 in a string value");
      return true;
    // Binary and discarded values end here.
    default: return fail(error, "a value that JSON cannot hold");
  }
}

}  // namespace

bool append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return false;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A '.' or an exponent already marks a double: 5.0 comes out as "5" and gains ".0", while
  // "1e+300" stays.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  return true;
}

bool append_json_value(std::string& out, const json& value, std::string* error) {
  const std::size_t start = out.size();
  auto undo = [&] {
    out.resize(start);
    return false;
  };
  std::vector<Frame> stack;
  // The value to write next; null means resume the container on top of the stack.
  const json* v = &value;
  while (true) {
    if (v != nullptr) {
      if (v->is_object() || v->is_array()) {
        out.push_back(v->is_object() ? '{' : '[');
        stack.push_back(Frame{v, v->cbegin()});
      } else if (!append_scalar(out, *v, error)) {
        return undo();
      }
      v = nullptr;
    }
    if (stack.empty()) return true;
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out.push_back(',');
    if (top.container->is_object()) {
      if (!append_json_string(out, top.next.key())) {
        fail(error, "invalid UTF-8 in an object key");
        return undo();
      }
      out.push_back(':');
    }
    v = &*top.next;
    // Advance before the child is written: its push may reallocate the stack and leave `top`
    // dangling.
    ++top.next;
  }
}

Result<std::string> write_json_value(const json& value) {
  std::string out;
  std::string error;
  if (!append_json_value(out, value, &error)) return err(error);
  return out;
}

}  // namespace base

namespace base {

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  before_value();
  std::string error;
  if (!append_json_value(out_, v, &error)) {
    // The first fault is kept; "null" fills the slot so that later separators still fit, though
    // finish() answers the error.
    if (error_.empty()) error_ = error;
    out_ += "null";
  }
  need_comma_ = true;
  return *this;
}

}  // namespace base
