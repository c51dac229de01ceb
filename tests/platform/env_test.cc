/*
 * Checks how path lists are filtered, how the running program is found, which files in a folder
 * are accepted and how executables are searched for. The tests of files run on real files, folders
 * and links under a temporary folder held by the fixture. Two tests change state of the whole
 * process, the current folder and an environment variable, and undo that before they end.
 */
#include "platform/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::env::absolute_path_entries;

class EnvTest : public ::testing::Test {
 protected:

  // The stream is a temporary, so the file is written and closed before chmod runs. chmod sets the
  // mode exactly, while a mode given at creation would be reduced by the umask.
  fs::path write(const fs::path& path, int mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ reads folder_.
  fakes::TempFolder folder_{"env_test"};
  const fs::path dir_ = folder_.path();
};

TEST(Env, KeepsOnlyAbsolutePathEntriesInOrder) {
  struct Case {
    const char* path;
    std::vector<std::string> entries;
  };
  // Empty entries go the same way as "bin", "./x" and "~/b", since none starts with a slash.
  // Duplicates and a trailing slash stay as written.
  const Case kCases[] = {
      {.path = "", .entries = {}},
      {.path = "/usr/bin", .entries = {"/usr/bin"}},
      {.path = "/usr/bin:bin:./x::/bin:~/b:/opt/a b/", .entries = {"/usr/bin", "/bin", "/opt/a b/"}},
      {.path = ":::", .entries = {}},
      {.path = "/a:/a", .entries = {"/a", "/a"}},
      {.path = "relative:", .entries = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolute_path_entries(c.path), c.entries);
    std::string joined;
    for (const auto& e : c.entries) joined += (joined.empty() ? "" : ":") + e;
    EXPECT_EQ(platform::env::join_absolute_path_entries(c.path), joined);
  }
}

TEST(Env, KnowsTheClientsOwnFile) {
  auto self = platform::env::client_executable();
  ASSERT_TRUE(self.has_value());
  // Holds only while the test program is built under this name.
  EXPECT_EQ(self->filename(), "env_test");
  EXPECT_TRUE(fs::is_regular_file(*self));
  EXPECT_EQ(platform::env::client_dir(), self->parent_path());
}

TEST_F(EnvTest, FindsOnlyARegularFileBeside) {
  const fs::path program = write(dir_ / "morvane", 0755);
  ASSERT_EQ(::link(program.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(::symlink(program.c_str(), (dir_ / "link").c_str()), 0);
  fs::create_directory(dir_ / "folder");
  // The link is made before its target, which symlink allows; it resolves once "sub" exists.
  ASSERT_EQ(::symlink((dir_ / "sub").c_str(), (dir_ / "sub_link").c_str()), 0);
  fs::create_directory(dir_ / "sub");
  write(dir_ / "sub" / "inner", 0755);

  // Results are compared in canonical form, so the test also holds when the temporary folder is
  // itself reached through a link.
  const fs::path canonical_dir = fs::canonical(dir_);
  EXPECT_EQ(platform::env::regular_file_beside(dir_, "morvane"), canonical_dir / "morvane");
  EXPECT_EQ(platform::env::regular_file_beside(dir_, "hard"), canonical_dir / "hard");
  // A folder reached through a link is fine; the entry itself is what counts.
  EXPECT_EQ(platform::env::regular_file_beside(dir_ / "sub_link", "inner"), canonical_dir / "sub" / "inner");
  // "sub/inner" names a real file and is still refused: only the plain name of an entry counts.
  for (const char* refused : {"link", "folder", "missing", "", ".", "..", "sub/inner"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(platform::env::regular_file_beside(dir_, refused).has_value());
  }
  EXPECT_FALSE(platform::env::regular_file_beside("relative", "morvane").has_value());
}

TEST_F(EnvTest, SearchesOnlyAbsoluteEntriesForExecutables) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::create_directory(dir_ / "c");
  write(dir_ / "a" / "tool", 0644);  // not executable
  fs::create_directory(dir_ / "b" / "tool");  // a folder
  write(dir_ / "c" / "tool", 0755);
  ASSERT_EQ(::symlink((dir_ / "c" / "tool").c_str(), (dir_ / "b" / "linked").c_str()), 0);

  // The search has to pass over a file without execute permission in "a" and a folder in "b"
  // before it reaches the program in "c".
  const std::string path = (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" + (dir_ / "c").string();
  EXPECT_EQ(platform::env::find_in_absolute_path("tool", path), dir_ / "c" / "tool");
  // Unlike regular_file_beside, the search accepts a symbolic link, and it returns the path of the
  // link, not of its target.
  EXPECT_EQ(platform::env::find_in_absolute_path("linked", path), dir_ / "b" / "linked");
  EXPECT_FALSE(platform::env::find_in_absolute_path("missing", path).has_value());
  EXPECT_FALSE(platform::env::find_in_absolute_path("c/tool", dir_.string()).has_value());

  // A relative entry is never searched, even when it would hold the program.
  const fs::path before = fs::current_path();
  // From here "c/tool" exists relative to the current folder, so the checks cannot pass merely for
  // lack of a file. They are EXPECTs, so a failed one still lets the old folder be restored.
  fs::current_path(dir_);
  EXPECT_FALSE(platform::env::find_in_absolute_path("tool", "c").has_value());
  EXPECT_FALSE(platform::env::find_in_absolute_path("tool", ":c:").has_value());
  fs::current_path(before);
}

TEST(Env, ReadsVariables) {
  ::setenv("MORVANE_ENV_TEST", "v=1", 1);
  EXPECT_EQ(platform::env::getenv_or_empty("MORVANE_ENV_TEST"), "v=1");
  ::unsetenv("MORVANE_ENV_TEST");
  EXPECT_EQ(platform::env::getenv_or_empty("MORVANE_ENV_TEST"), "");
}

}  // namespace
