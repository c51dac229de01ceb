#pragma once
// The argument tests of the sandbox commands. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace local_sandbox {

inline constexpr std::string_view kInvalidConfiguration = "invalid_configuration";
inline constexpr std::size_t kGrantLength = 64;
inline constexpr std::size_t kModelMaxBytes = 80;
inline constexpr std::size_t kMaxModels = 16;

// An ASCII letter or digit, '-', '.' or '_'.
constexpr bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// 1 to `max_bytes` bytes, each a name character.
bool is_name_text(std::string_view text, std::size_t max_bytes);

// Exactly `length` bytes, each one of "0123456789abcdef".
bool is_lower_hex_text(std::string_view text, std::size_t length);

struct StartArguments {
  std::string api_origin;
  std::string runtime_grant;
  std::string model;
  std::vector<std::string> models;
};

// apiOrigin equal to `hosted_origin` byte for byte, runtimeGrant 64 lower
// hex digits, model a name of 1 to 80 bytes, at most 16 models each such a
// name; tested in that order. The error is "invalid_configuration".
base::Result<void> check_start_arguments(const StartArguments& args, std::string_view hosted_origin);

}  // namespace local_sandbox
