/*
 * Accepts a label pattern only when it is non-empty and free of special characters, then stores it
 * unchanged.
 */
#include "config/glob.h"

namespace config {

base::Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  if (text.empty()) return base::err("glob_empty");
  if (text.find_first_of("*?[]{}\\!") != std::string_view::npos) return base::err("glob_unsupported_syntax");
  return GlobPattern(std::string(text));
}

}  // namespace config
