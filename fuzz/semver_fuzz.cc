// Versions: a version that parses writes itself back byte for byte, reads
// back to an equal version, and precedence is a total order that ignores
// build metadata. The input is split at its first line feed into two
// version texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/semver.h"
#include "fuzz_check.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

void check_one(const config::SemVer& v, std::string_view text) {
  FUZZ_CHECK(v.to_string() == text);
  auto again = config::parse_semver(v.to_string());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(config::compare_semver(*again, v) == 0);
  config::SemVer without_build = v;
  without_build.build.clear();
  FUZZ_CHECK(config::compare_semver(without_build, v) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view a_text = input.substr(0, nl);
  auto a = config::parse_semver(a_text);
  if (a) check_one(*a, a_text);
  if (nl == std::string_view::npos) return 0;
  const std::string_view b_text = input.substr(nl + 1);
  auto b = config::parse_semver(b_text);
  if (!b) return 0;
  check_one(*b, b_text);
  if (!a) return 0;
  FUZZ_CHECK(sign(config::compare_semver(*a, *b)) == -sign(config::compare_semver(*b, *a)));
  return 0;
}
