/*
 * Checks version parsing, printing and ordering with tables of literal cases. Accepted texts must
 * split into the expected parts and print back unchanged, malformed texts must give no value, and
 * pairs are parsed and then compared in both directions.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(SemVer, ParsesValidVersions) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The last row holds the largest 64-bit value, which must still parse; one more is among the
  // refused cases.
  const Case kCases[] = {
      {.text = "0.1.10", .major = 0, .minor = 1, .patch = 10, .pre = "", .build = ""},
      {.text = "1.2.3-alpha.1", .major = 1, .minor = 2, .patch = 3, .pre = "alpha.1", .build = ""},
      {.text = "1.2.3+build.5", .major = 1, .minor = 2, .patch = 3, .pre = "", .build = "build.5"},
      {.text = "1.2.3-rc-1+exp.sha.5114f85", .major = 1, .minor = 2, .patch = 3, .pre = "rc-1",
       .build = "exp.sha.5114f85"},
      // leading zeros are fine in build metadata
      {.text = "1.0.0+0007", .major = 1, .minor = 0, .patch = 0, .pre = "", .build = "0007"},
      {.text = "18446744073709551615.0.0", .major = UINT64_MAX, .minor = 0, .patch = 0, .pre = "", .build = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Printing restores the input exactly, including the '-' and '+' separators and the leading
    // zeros of "0007".
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesMalformedVersions) {
  // Covers missing and surplus parts, empty identifiers, stray characters and outer spaces.
  // Leading zeros are refused in the three numbers and in a numeric pre-release such as "01",
  // though build metadata may have them. The final case is UINT64_MAX plus one, which must be
  // refused and not wrap to 0.
  const char* kCases[] = {"",         "0.1",      "0.1.10.1", "v0.1.10",   "00.1.1",   "0.01.1",  "0.1.01",
                          "0.1.-1",   "0.1.1-",   "0.1.1+",   "0.1.1-a..b", "0.1.1-01", "0.1.1-a$", "0.1.1+a_b",
                          " 0.1.1",   "0.1.1 ",   "1..1",     "a.b.c",     "18446744073709551616.0.0"};
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text).has_value());
  }
}

TEST(SemVer, ComparesByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric pre-release parts compare by value, so beta.2 precedes beta.11; a number precedes a
  // word, and a shorter list precedes its own extension.
  const Case kCases[] = {
      {.a = "0.1.9", .b = "0.1.10", .want = -1},  // numeric per part, not textual
      {.a = "0.1.10", .b = "0.1.10", .want = 0},
      {.a = "0.1.11", .b = "0.1.10", .want = 1},
      {.a = "0.2.0", .b = "0.1.99", .want = 1},
      {.a = "1.0.0", .b = "0.99.99", .want = 1},
      {.a = "1.0.0-alpha", .b = "1.0.0", .want = -1},
      {.a = "1.0.0-alpha", .b = "1.0.0-alpha.1", .want = -1},
      {.a = "1.0.0-alpha.1", .b = "1.0.0-alpha.beta", .want = -1},
      {.a = "1.0.0-alpha.beta", .b = "1.0.0-beta", .want = -1},
      {.a = "1.0.0-beta", .b = "1.0.0-beta.2", .want = -1},
      {.a = "1.0.0-beta.2", .b = "1.0.0-beta.11", .want = -1},
      {.a = "1.0.0-beta.11", .b = "1.0.0-rc.1", .want = -1},
      {.a = "1.0.0-rc.1", .b = "1.0.0", .want = -1},
      {.a = "1.0.0-99999999999999999999", .b = "1.0.0-100000000000000000000", .want = -1},  // beyond 64 bits
      {.a = "0.1.10+build.1", .b = "0.1.10+build.2", .want = 0},  // build metadata is ignored
      {.a = "0.1.11-beta", .b = "0.1.10", .want = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_semver(*a, *b), c.want);
    // Swapping the operands must flip the sign, and 0 stays 0. The result has to be exactly -1, 0
    // or 1, not just any negative or positive number.
    EXPECT_EQ(compare_semver(*b, *a), -c.want);
  }
}

}  // namespace
}  // namespace config
