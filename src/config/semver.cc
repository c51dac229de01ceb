/*
 * Parses, prints and orders semantic versions. parse_semver cuts off the build part, then the
 * pre-release part, checks both, and reads three numbers from what is left. compare_semver relies
 * on those checks: it splits the pre-release text again and compares it piece by piece without
 * validating it, so a SemVer filled by hand should follow the same syntax.
 */
#include "config/semver.h"

#include <vector>

#include "base/ascii.h"

namespace config {
namespace {

using base::ascii::is_digit;

bool is_identifier_char(char c) { return base::ascii::is_alnum(c) || c == '-'; }

// A numeric part: digits only, no leading zero unless it is "0", and within
// 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      // Empty pieces are kept, so "1..2" gives three parts and an empty text gives one; the
      // callers depend on this to refuse them.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release part
// a purely numeric identifier has no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view id : split_dots(text)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numeric identifiers (no leading zeros) compare by length, then by digits,
// which also orders values beyond 64 bits correctly.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros the longer number is the larger: "9" ranks below "10", which a plain
    // text comparison would reverse.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
  if (a_num != b_num) return a_num ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_number(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view build;
  bool has_build = false;
  // The plus is searched first because build metadata may contain hyphens: in "1.0.0+a-b" the
  // hyphen must not start a pre-release part.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  std::string_view pre;
  bool has_pre = false;
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  // The flags tell a missing part from an empty one: "1.0.0" passes, but "1.0.0+" and "1.0.0-" are
  // refused.
  if (has_build && !valid_identifiers(build, false)) return std::nullopt;
  if (has_pre && !valid_identifiers(pre, true)) return std::nullopt;

  const std::vector<std::string_view> numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemVer v;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = compare_number(a.major, b.major)) return c;
  if (int c = compare_number(a.minor, b.minor)) return c;
  if (int c = compare_number(a.patch, b.patch)) return c;
  // A version without a pre-release part ranks above any with one.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  const std::vector<std::string_view> pa = split_dots(a.pre);
  const std::vector<std::string_view> pb = split_dots(b.pre);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (int c = compare_identifier(pa[i], pb[i])) return c;
  }
  // When all shared identifiers are equal, the longer list wins: "alpha" ranks below "alpha.1".
  return compare_number(pa.size(), pb.size());
}

}  // namespace config
