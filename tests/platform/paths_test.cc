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
      {"/x/root", "/x/root", true},
      {"/x/root/", "/x/root", true},
      {"/x/root///", "/x/root", true},
      {"/x//root", "/x/root", true},
      {"//x/root", "/x/root", true},
      {"/x/./root", "/x/root", true},
      {"/x/root/.", "/x/root", true},
      {"/./x/root", "/x/root", true},
      {"/", "//", true},
      {"/", "/.", true},
      {"a/./b/", "a/b", true},
      {"./a", "./a/", true},
      {"", "", true},
      {"./a", "a", false},  // a leading "." of a relative path is kept
      {".", "", false},
      {"/x/root/..", "/x", false},  // ".." is not resolved
      {"/x/root/..", "/x/root", false},
      {"/x/root", "x/root", false},
      {"/x/root", "/x/Root", false},
      {"/x/root", "/x/roo", false},
      {"/x/root", "/x/root/sub", false},
      {"/x/ro ot", "/x/ro/ot", false},
      {"/x/\xE5\xB7\xA5", "/x/\xE5\xB7\xA5/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace platform
