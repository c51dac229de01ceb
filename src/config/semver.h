#pragma once
// Semantic versions: "MAJOR.MINOR.PATCH[-pre][+build]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  std::string to_string() const;
};

// Digits without leading zeros; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace config
