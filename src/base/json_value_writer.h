#pragma once
// Writes a generic JSON value (as the JSON reader holds it) compactly, with
// the escaping of base::JsonWriter: objects with their members in ascending
// byte order of their keys, integers in decimal, doubles in the shortest form
// that reads back to the same double (".0" added to an integral form such as
// "5"), true, false and null as keywords. Any depth: the writer keeps its own
// stack, never the call stack.
//
// Pure functions; any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// The shortest text of `value` that reads back to it, with ".0" added when
// that text is a bare integer ("5.0", "-0.0", "1e+300", "0.1"). False for a
// value that is not finite (no JSON text holds one).
bool append_json_double(std::string& out, double value);

// Appends `value` to `out`. False, with `out` left as it was, for a string or
// key that is not valid UTF-8, a double that is not finite, or a binary
// value; `error` then names the fault.
bool append_json_value(std::string& out, const nlohmann::json& value, std::string* error = nullptr);

// `value` as compact JSON text, or the writer's failure message.
Result<std::string> write_json_value(const nlohmann::json& value);

}  // namespace base
