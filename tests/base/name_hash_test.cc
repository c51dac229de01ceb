#include "base/name_hash.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "one_hash_names.h"

extern char** environ;

namespace {

constexpr char kChildVariable[] = "NAME_HASH_TEST_PRINT";

// Started again by KeyIsDrawnForEachProcess: prints the hash of one name
// before the tests run, and ends.
const bool kPrintedForParent = [] {
  if (std::getenv(kChildVariable) == nullptr) return false;
  std::printf("%zx\n", base::NameHash{}("name"));
  std::fflush(stdout);
  std::_Exit(0);
}();

// What a fresh run of this program prints as its hash of "name".
std::string hash_in_a_new_process() {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string variable = std::string(kChildVariable) + "=1";
  char* argv[] = {const_cast<char*>("name_hash_test"), nullptr};
  char* envp[] = {variable.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// Names made to share a hash spread over the buckets: with the standard
// library's hash all 16,384 of the first row sit in one bucket and every
// look-up walks it; with a hash that stopped reading at some length, all of
// the second row would.
TEST(NameHash, NamesMadeToShareAHashSpreadOverTheBuckets) {
  const std::string head(4090, 'n');
  std::vector<std::string> long_names;
  for (int i = 0; i < 4096; ++i) long_names.push_back(head + std::to_string(100000 + i));
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool one_standard_hash;  // the row's names share one value of std::hash
  };
  const Case kCases[] = {
      {.name = "names of one standard hash", .names = one_hash_names::names(16384), .one_standard_hash = true},
      {.name = "4 KiB names apart in their last bytes only", .names = long_names, .one_standard_hash = false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& names = c.names;
    if (c.one_standard_hash) {
      const std::hash<std::string> standard;
      for (const std::string& name : names) ASSERT_EQ(standard(name), standard(names[0]));
    }

    const std::size_t compared = base::name_comparisons();
    base::NameSet set(names.begin(), names.end());
    ASSERT_EQ(set.size(), names.size());
    // Names of distinct codes are never compared as they go in.
    EXPECT_LE(base::name_comparisons() - compared, 16u);
    std::size_t fullest = 0;
    for (std::size_t b = 0; b < set.bucket_count(); ++b) fullest = std::max(fullest, set.bucket_size(b));
    EXPECT_LE(fullest, 16u);
    for (const std::string& name : names) EXPECT_EQ(set.count(name), 1u);
    EXPECT_EQ(set.count(names[0] + "x"), 0u);
  }
}

// The key is drawn in each process, so a hash seen in one run tells a
// sender nothing about the next.
TEST(NameHash, KeyIsDrawnForEachProcess) {
  const std::string first = hash_in_a_new_process();
  const std::string second = hash_in_a_new_process();
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first.find('\n'), std::string::npos) << first;
  EXPECT_NE(first, second);
}

}  // namespace
