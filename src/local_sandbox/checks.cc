/*
 * Compares lengths before scanning characters, and joins these tests into one ordered gate for a
 * start, where the first mismatch ends the check and each failure gives the same code.
 */
#include "local_sandbox/checks.h"

#include "base/ascii.h"

namespace local_sandbox {

bool is_name_text(std::string_view text, std::size_t max_bytes) {
  // Empty text needs its own test, because the loop below would accept it.
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_lower_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!base::ascii::is_lower_hex(c)) return false;
  }
  return true;
}

base::Result<void> check_start_arguments(const StartArguments& args, std::string_view hosted_origin) {
  const auto invalid = [] { return base::err(std::string(kInvalidConfiguration)); };
  if (args.api_origin != hosted_origin) return invalid();
  if (!is_lower_hex_text(args.runtime_grant, kGrantLength)) return invalid();
  if (!is_name_text(args.model, kModelMaxBytes)) return invalid();
  // An empty list passes, and `model` need not appear in it.
  if (args.models.size() > kMaxModels) return invalid();
  for (const std::string& m : args.models) {
    if (!is_name_text(m, kModelMaxBytes)) return invalid();
  }
  return base::ok();
}

}  // namespace local_sandbox
