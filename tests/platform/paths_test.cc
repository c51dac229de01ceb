/*
 * Runs same_path over a table of path pairs and the expected answer for each. In the table, extra
 * slashes and inner "." components make no difference, while "..", letter case and a leading slash
 * do.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SamePath, ComparesComponentsNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {.a = "/x/root", .b = "/x/root", .same = true},
      {.a = "/x/root/", .b = "/x/root", .same = true},
      {.a = "/x/root///", .b = "/x/root", .same = true},
      {.a = "/x//root", .b = "/x/root", .same = true},
      {.a = "//x/root", .b = "/x/root", .same = true},
      {.a = "/x/./root", .b = "/x/root", .same = true},
      {.a = "/x/root/.", .b = "/x/root", .same = true},
      {.a = "/./x/root", .b = "/x/root", .same = true},
      {.a = "/", .b = "//", .same = true},
      {.a = "/", .b = "/.", .same = true},
      {.a = "a/./b/", .b = "a/b", .same = true},
      {.a = "./a", .b = "./a/", .same = true},
      {.a = "", .b = "", .same = true},
      {.a = "./a", .b = "a", .same = false},  // a leading "." of a relative path is kept
      {.a = ".", .b = "", .same = false},
      {.a = "/x/root/..", .b = "/x", .same = false},  // ".." is not resolved
      {.a = "/x/root/..", .b = "/x/root", .same = false},
      {.a = "/x/root", .b = "x/root", .same = false},
      {.a = "/x/root", .b = "/x/Root", .same = false},
      {.a = "/x/root", .b = "/x/roo", .same = false},
      {.a = "/x/root", .b = "/x/root/sub", .same = false},
      {.a = "/x/ro ot", .b = "/x/ro/ot", .same = false},
      {.a = "/x/\xE5\xB7\xA5", .b = "/x/\xE5\xB7\xA5/", .same = true},
  };
  for (const auto& c : cases) {
    // The first operand is made a std::string because two char pointers cannot be joined with +.
    // The trace names the failing row.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // The swapped call checks that the answer does not depend on argument order, so a pair such as
    // "/x/root" and "/x/root/sub" is tried with the longer path on either side.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace platform
