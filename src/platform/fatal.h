#pragma once
// Fatal errors: broken invariants of our own, never input from outside.

#include <string_view>

namespace platform {

// Writes "<message>: <detail>" and a line feed to standard error, flushes the
// standard streams and ends the process with exit code 101, without running
// static destructors. Any thread.
[[noreturn]] void fatal_error(std::string_view message, std::string_view detail);

}  // namespace platform
